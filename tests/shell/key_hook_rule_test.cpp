/*
 * Runs koc::decideHookedKey over a table of key events, with no window or X server involved. Each
 * row gives an event, the hook's state and the keys already held as forwarded, then the decision
 * expected and the keys that must remain held. The function updates the set it is handed, so the
 * loop gives it a fresh copy per row and checks both results. Rows therefore don't depend on each
 * other's order.
 */
#include <gtest/gtest.h>

#include <Qt>

#include "app/shell/key_hook_rule.h"

namespace {

using koc::HookDecision;
using koc::HookKeyEvent;
using koc::HookState;

// The state in which keys may be taken. The negative cases copy it and clear one flag, so a pass
// there can only come from that flag.
constexpr HookState kActive{true, true, true, true};

// Filled by position in the table: a new field in the middle would shift the values of the rows.
struct RuleCase {
    const char* name;
    HookKeyEvent event;
    HookState state;
    // Holds keys as they are forwarded, not as they arrive: Super_L is stored as Key_Meta and
    // Backtab as Key_Tab, so a release finds its press under either name.
    std::set<int> pressedBefore;
    HookDecision expected;
    std::set<int> pressedAfter;
};

// The two trailing flags stay false here; cases about injected or repeated events set them by name
// afterwards.
HookKeyEvent press(int key, bool alt = false, bool ctrl = false) { return {key, true, alt, ctrl, false, false}; }
HookKeyEvent release(int key, bool alt = false, bool ctrl = false) { return {key, false, alt, ctrl, false, false}; }
HookDecision pass() { return {}; }
// Take and forward go together here. The typematic release is taken but not forwarded, so its row
// spells out HookDecision itself.
HookDecision forward(int key, bool pressed) { return {true, true, key, pressed}; }

TEST(KeyHookRule, PassOrTake) {
    HookState unfocused = kActive;
    unfocused.ourWindowFocused = false;
    HookState disabled = kActive;
    disabled.enabled = false;
    HookState noSender = kActive;
    noSender.haveSender = false;
    HookState notInstalled = kActive;
    notInstalled.installed = false;
    HookKeyEvent injected = press(Qt::Key_Meta);
    injected.injected = true;
    HookKeyEvent repeatedRelease = release(Qt::Key_Tab, true);
    repeatedRelease.autoRepeat = true;
    HookKeyEvent repeatedPress = press(Qt::Key_Tab, true);
    repeatedPress.autoRepeat = true;

    // In the Super_L row with the focus elsewhere, {Meta, Tab} is held before; the release goes
    // out as Meta up and {Tab} remains. Once the session has ended the same kind of release passes
    // and Tab stays in the set, so the rule does not empty it then.
    const RuleCase cases[] = {
        {"Meta without modifiers", press(Qt::Key_Meta), kActive, {}, forward(Qt::Key_Meta, true), {Qt::Key_Meta}},
        {"Super reports as Meta", press(Qt::Key_Super_L), kActive, {}, forward(Qt::Key_Meta, true), {Qt::Key_Meta}},
        {"right Super", press(Qt::Key_Super_R), kActive, {}, forward(Qt::Key_Meta, true), {Qt::Key_Meta}},
        {"Alt+Tab", press(Qt::Key_Tab, true), kActive, {}, forward(Qt::Key_Tab, true), {Qt::Key_Tab}},
        {"Alt+Shift+Tab", press(Qt::Key_Backtab, true), kActive, {}, forward(Qt::Key_Tab, true), {Qt::Key_Tab}},
        {"Tab alone", press(Qt::Key_Tab), kActive, {}, pass(), {}},
        {"Ctrl+Tab", press(Qt::Key_Tab, false, true), kActive, {}, pass(), {}},
        {"Alt+Esc", press(Qt::Key_Escape, true), kActive, {}, forward(Qt::Key_Escape, true), {Qt::Key_Escape}},
        {"Ctrl+Esc", press(Qt::Key_Escape, false, true), kActive, {}, forward(Qt::Key_Escape, true), {Qt::Key_Escape}},
        {"Esc alone", press(Qt::Key_Escape), kActive, {}, pass(), {}},
        {"Alt+F4", press(Qt::Key_F4, true), kActive, {}, forward(Qt::Key_F4, true), {Qt::Key_F4}},
        {"Ctrl+F4", press(Qt::Key_F4, false, true), kActive, {}, pass(), {}},
        {"Alt itself", press(Qt::Key_Alt, true), kActive, {}, pass(), {}},
        {"Ctrl itself", press(Qt::Key_Control, false, true), kActive, {}, pass(), {}},
        {"Alt+A", press(Qt::Key_A, true), kActive, {}, pass(), {}},
        {"Meta while another window has the focus", press(Qt::Key_Meta), unfocused, {}, pass(), {}},
        {"Alt+Tab without a session", press(Qt::Key_Tab, true), disabled, {}, pass(), {}},
        {"before the hook knows the main window", press(Qt::Key_Meta), notInstalled, {}, pass(), {}},
        {"without a key sender", press(Qt::Key_Meta), noSender, {}, pass(), {}},
        {"made by software", injected, kActive, {}, pass(), {}},
        // Releases: a forwarded press has its release forwarded wherever the focus is now.
        {"release of Tab after Alt went up", release(Qt::Key_Tab), kActive, {Qt::Key_Tab}, forward(Qt::Key_Tab, false), {}},
        {"release of Esc after the focus moved away", release(Qt::Key_Escape), unfocused, {Qt::Key_Escape},
         forward(Qt::Key_Escape, false), {}},
        {"release of Meta after the focus moved away", release(Qt::Key_Super_L), unfocused, {Qt::Key_Meta, Qt::Key_Tab},
         forward(Qt::Key_Meta, false), {Qt::Key_Tab}},
        {"release of a key never forwarded, elsewhere", release(Qt::Key_Tab, true), unfocused, {}, pass(), {}},
        {"release with Alt held of a key never forwarded", release(Qt::Key_Tab, true), kActive, {},
         forward(Qt::Key_Tab, false), {}},
        {"release after the session ended", release(Qt::Key_Tab), disabled, {Qt::Key_Tab}, pass(), {Qt::Key_Tab}},
        {"typematic release keeps the key down", repeatedRelease, kActive, {Qt::Key_Tab}, HookDecision{true, false, Qt::Key_Tab, false},
         {Qt::Key_Tab}},
        {"typematic press is forwarded", repeatedPress, kActive, {Qt::Key_Tab}, forward(Qt::Key_Tab, true), {Qt::Key_Tab}},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<int> pressed = c.pressedBefore;
        const HookDecision got = koc::decideHookedKey(c.event, c.state, pressed);
        EXPECT_EQ(got.take, c.expected.take);
        EXPECT_EQ(got.forward, c.expected.forward);
        // A passed event names no key to send, so key and pressed are compared only when the event
        // is taken or forwarded.
        if (c.expected.forward || c.expected.take) {
            EXPECT_EQ(got.key, c.expected.key);
            EXPECT_EQ(got.pressed, c.expected.pressed);
        }
        // Checked for passes too: a passed event must leave the set as it was.
        EXPECT_EQ(pressed, c.pressedAfter);
    }
}

}  // namespace
