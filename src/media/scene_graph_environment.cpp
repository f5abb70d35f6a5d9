/*
 * Gives three Qt environment variables a default value, leaving alone one that is already set,
 * even if it is set to nothing.
 */
#include "media/scene_graph_environment.h"

#include <QByteArray>
#include <QtGlobal>

namespace koc::media {

void setSceneGraphEnvironment() {
    const auto setUnlessSet = [](const char* name, const QByteArray& value) {
        if (!qEnvironmentVariableIsSet(name)) qputenv(name, value);
    };
    setUnlessSet("QT_QPA_UPDATE_IDLE_TIME", "1");
    setUnlessSet("QSG_NO_DEPTH_BUFFER", "1");
    setUnlessSet("QSG_NO_STENCIL_BUFFER", "1");
}

}  // namespace koc::media
