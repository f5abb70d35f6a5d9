/*
 * Maps a reported key to one of four keys, then settles owed releases before testing focus and
 * modifiers, so a key taken on press is released even when those have changed since.
 */
#include "app/shell/key_hook_rule.h"

#include <Qt>

namespace koc {

int hookKeyToQtKey(int reportedQtKey) {
    switch (reportedQtKey) {
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
        return Qt::Key_Meta;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return Qt::Key_Tab;
    case Qt::Key_Escape:
        return Qt::Key_Escape;
    case Qt::Key_F4:
        return Qt::Key_F4;
    default:
        return -1;
    }
}

HookDecision decideHookedKey(const HookKeyEvent& event, const HookState& state, std::set<int>& pressedKeys) {
    if (!state.enabled || event.injected) return {};
    const int key = hookKeyToQtKey(event.qtKey);
    if (key < 0) return {};

    // Alt+Tab with Alt let go first: the Tab release arrives with altHeld false, yet the set still
    // holds Tab, so it is forwarded.
    if (!event.pressed && state.haveSender && pressedKeys.count(key) != 0) {
        // Returns before the erase, so the real release still finds its key.
        if (event.autoRepeat) return {true, false, key, false};
        pressedKeys.erase(key);
        return {true, true, key, false};
    }

    if (!state.installed || !state.ourWindowFocused || !state.haveSender) return {};
    bool taken = false;
    switch (key) {
    case Qt::Key_Meta: taken = true; break;
    case Qt::Key_Tab:
    case Qt::Key_F4: taken = event.altHeld; break;
    case Qt::Key_Escape: taken = event.altHeld || event.ctrlHeld; break;
    default: break;
    }
    if (!taken) return {};
    if (event.pressed) pressedKeys.insert(key);
    return {true, true, key, event.pressed};
}

}  // namespace koc
