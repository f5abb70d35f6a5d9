// The scene graph chosen before the first window, from the user's environment and the
// renderer an offscreen OpenGL context names.
#include "app/shell/startup_scene_graph.h"

#include <gtest/gtest.h>

namespace koc {
namespace {

TEST(StartupSceneGraph, OnlyASoftwareRasteriserChangesQtsChoiceAndTheUserAlwaysWins) {
    struct Row {
        bool userNamed;
        const char* renderer;
        SceneGraphChoice choice;
    };
    const Row rows[] = {
        {false, "llvmpipe (LLVM 15.0.6, 256 bits)", SceneGraphChoice::Software},
        {false, "softpipe", SceneGraphChoice::Software},
        {false, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", SceneGraphChoice::Gpu},
        {false, "", SceneGraphChoice::QtDefault},  // no context: Qt falls back by itself
        {true, "llvmpipe (LLVM 15.0.6, 256 bits)", SceneGraphChoice::UserChoice},
        {true, "AMD Radeon RX 6600", SceneGraphChoice::UserChoice},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(sceneGraphChoiceFor(r.userNamed, r.renderer), r.choice) << r.renderer << " user=" << r.userNamed;
    }
}

}  // namespace
}  // namespace koc
