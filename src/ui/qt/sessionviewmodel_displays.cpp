// SessionViewModel: the remote displays and the screen sharing, forwarded to the feature that
// owns them (controller/displays). GUI thread only.
#include "ui/qt/sessionviewmodel.h"

#include "controller/displays/displays_feature.h"
#include "controller/dualscreen/dual_screen_feature.h"
#include "controller/presentation/presentation_feature.h"
#include "media/video_pipeline.h"

// Each getter and invokable here passes its call straight to m_displays and stores nothing, so a
// property read gives whatever the feature holds at that moment. None of them checks the pointer,
// so buildDisplaysFeature has to run before the first read or call. News travels the other way
// through the signals connected there, which this object emits again as its own.
QVariantList SessionViewModel::displays() const { return m_displays->displays(); }
QString SessionViewModel::currentDisplayName() const { return m_displays->currentDisplayName(); }
qulonglong SessionViewModel::currentDisplayId() const { return m_displays->currentDisplayId(); }
bool SessionViewModel::displaySelectionAvailable() const { return m_displays->displaySelectionAvailable(); }
bool SessionViewModel::displaySwitching() const { return m_displays->displaySwitching(); }
QString SessionViewModel::displayNotice() const { return m_displays->displayNotice(); }
QString SessionViewModel::screenShareStatus() const { return m_displays->screenShareStatus(); }
bool SessionViewModel::screenShareRetryVisible() const { return m_displays->screenShareRetryVisible(); }
bool SessionViewModel::screenShareRetryBusy() const { return m_displays->screenShareRetryBusy(); }

void SessionViewModel::selectDisplay(qulonglong id) { m_displays->selectDisplay(id); }
void SessionViewModel::dismissDisplayNotice() { m_displays->dismissDisplayNotice(); }
void SessionViewModel::requestScreenShareRetry() { m_displays->requestScreenShareRetry(); }

// What the displays ask of the rest: the second display's switch and mapping (from its
// feature), the picture's facts, and the switched display's size with a fresh picture.
void SessionViewModel::buildDisplaysFeature() {
    // m_dual is dereferenced here, so the dual-screen feature must already exist. m_presentation
    // is reached only when one of the lambdas runs, so it has to be in place by the feature's
    // first use of them.
    m_displays = std::make_unique<koc::controller::DisplaysFeature>(
        m_ctx, *m_dual,
        koc::controller::DisplaysFeature::Surroundings{[this] { return m_presentation->frameInfoReady(); },
                                                       [this](int width, int height) {
                                                           // The new size is stored before the old picture is
                                                           // cleared, so code that reacts to the clearing reads
                                                           // the new display's dimensions. The key frame comes
                                                           // last: a decoder cannot build the new display's
                                                           // picture from frames that refer to earlier ones.
                                                           m_screenWidth = width;
                                                           m_screenHeight = height;
                                                           m_presentation->clearVideoDisplay(false, false);
                                                           m_presentation->pipeline().requestKeyFrame();
                                                       }});
    // Signal-to-signal connections: a change inside the feature reaches listeners of this object
    // without a slot in between. Without them the forwarded getters would still return new values,
    // but nobody would be told to read them again.
    connect(m_displays.get(), &koc::controller::DisplaysFeature::displaysChanged, this,
            &SessionViewModel::displaysChanged);
    connect(m_displays.get(), &koc::controller::DisplaysFeature::screenShareChanged, this,
            &SessionViewModel::screenShareChanged);
    connect(m_displays.get(), &koc::controller::DisplaysFeature::videoFrameReadyChanged, this,
            &SessionViewModel::videoFrameReadyChanged);
    connect(m_displays.get(), &koc::controller::DisplaysFeature::serverInfoChanged, this,
            &SessionViewModel::serverInfoChanged);
}
