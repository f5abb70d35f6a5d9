/*
 * Checks which input events a bounded queue keeps when it fills up, and the exact line each event
 * is sent as. Mouse moves go in as lossy, keys and text as reliable, and the helpers build events
 * with just the fields a test needs. The queue tests fill it to a limit and then add one event to
 * see what is merged, dropped, evicted or refused. A release gets the most room, since losing it
 * would leave a key held down on the other side.
 */
#include "session/input_queue.h"

#include <gtest/gtest.h>

namespace koc::session {
namespace {

InputEvent move(int x, int stream = 0) {
    InputEvent e;
    e.kind = kInputMouseMove;
    e.x = x;
    e.stream = stream;
    return e;
}

InputEvent key(std::uint32_t code, bool down) {
    InputEvent e;
    e.kind = kInputKey;
    e.keyCode = code;
    e.down = down;
    return e;
}

InputEvent text(std::string t) {
    InputEvent e;
    e.kind = kInputText;
    e.text = std::move(t);
    return e;
}

TEST(InputQueue, MovesOfOneStreamCollapseIntoTheNewest) {
    InputQueue q;
    for (int i = 0; i < 1000; ++i) q.enqueueLossy(move(i));
    ASSERT_EQ(q.events.size(), 1u);
    EXPECT_EQ(q.events.back().x, 999);

    InputQueue alternating;
    // All six stay because a move does not reach past the other stream's newer move to merge with
    // its own.
    for (int i = 0; i < 6; ++i) alternating.enqueueLossy(move(i, i % 2));
    EXPECT_EQ(alternating.events.size(), 6u);  // streams never merge with each other
}

TEST(InputQueue, ThresholdsProtectReliableEventsAndReleases) {
    InputQueue q;
    // With 192 events queued, moves are dropped and presses refused, each in its own counter,
    // while releases are still taken.
    for (std::uint32_t i = 0; i < 192; ++i) ASSERT_TRUE(q.enqueueReliable(key(i, true)));
    q.enqueueLossy(move(1));
    EXPECT_EQ(q.lossyDrops, 1u);
    EXPECT_FALSE(q.enqueueReliable(key(500, true)));
    EXPECT_EQ(q.reliableDrops, 1u);
    EXPECT_TRUE(q.enqueueReliable(key(500, false)));  // a release still goes in
    EXPECT_EQ(q.events.size(), 193u);

    InputQueue withMove;
    // 191 presses and one move make 192. The next press fits only by taking the move's place, so
    // the size does not change.
    for (std::uint32_t i = 0; i < 191; ++i) ASSERT_TRUE(withMove.enqueueReliable(key(i, true)));
    withMove.enqueueLossy(move(7));
    EXPECT_TRUE(withMove.enqueueReliable(key(900, true)));  // evicts the move
    EXPECT_EQ(withMove.events.size(), 192u);
    for (const auto& e : withMove.events) EXPECT_NE(e.kind, kInputMouseMove);
}

TEST(InputQueue, AtTheHardCapAReleaseDisplacesThePressNotAnotherRelease) {
    InputQueue q;
    ASSERT_TRUE(q.enqueueReliable(key(1, true)));
    // One press and 255 releases fill the queue to 256. The release of key 1 must then push out
    // the only press, leaving nothing but releases.
    for (std::uint32_t i = 0; i < 255; ++i) ASSERT_TRUE(q.enqueueReliable(key(100 + i, false)));
    ASSERT_EQ(q.events.size(), 256u);
    EXPECT_TRUE(q.enqueueReliable(key(1, false)));
    EXPECT_EQ(q.events.size(), 256u);
    for (const auto& e : q.events) EXPECT_TRUE(e.isRelease());

    InputQueue full;
    // 96 texts and 160 releases also make 256, but hold no press to give up. The new release is
    // refused rather than displacing text or another release.
    for (std::uint32_t i = 0; i < 96; ++i) ASSERT_TRUE(full.enqueueReliable(text("t")));
    for (std::uint32_t i = 0; i < 160; ++i) ASSERT_TRUE(full.enqueueReliable(key(i, false)));
    EXPECT_FALSE(full.enqueueReliable(key(999, false)));
    EXPECT_EQ(full.events.size(), 256u);
}

TEST(InputQueue, ResetStartsANewEpoch) {
    InputQueue q;
    q.enqueueLossy(move(1));
    // Copied before reset() empties the queue and the front event is gone.
    const auto before = q.events.front().epoch;
    q.reset();
    EXPECT_TRUE(q.events.empty());
    ASSERT_TRUE(q.enqueueReliable(key(1, true)));
    EXPECT_EQ(q.events.front().epoch, before + 1);
}

TEST(InputLines, ExactWireFormat) {
    InputEvent button;
    button.kind = kInputMouseButton;
    button.x = -5;
    button.y = 7;
    button.button = 2;
    // A release is written as action 1.
    button.down = false;
    InputEvent button1 = button;
    button1.stream = 1;
    InputEvent wheel;
    wheel.kind = kInputWheel;
    wheel.x = 1;
    wheel.y = 2;
    wheel.deltaY = -120;
    // The largest 32-bit code must print unsigned; read as signed it would come out as -1.
    InputEvent keyDown = key(4294967295u, true);
    struct Case {
        InputEvent event;
        const char* line;
    };
    // The "s" field appears only for a stream other than 0, as the paired move and button cases
    // show. Quotes and line feeds in text are escaped, because a raw line feed would end the
    // message early.
    const Case cases[] = {
        {move(10), "MMOVE|{\"x\":10,\"y\":0}\n"},
        {move(10, 1), "MMOVE|{\"x\":10,\"y\":0,\"s\":1}\n"},
        {button, "MCLICK|{\"x\":-5,\"y\":7,\"button\":2,\"action\":1}\n"},
        {button1, "MCLICK|{\"x\":-5,\"y\":7,\"button\":2,\"action\":1,\"s\":1}\n"},
        {wheel, "MSCROLL|{\"x\":1,\"y\":2,\"deltaY\":-120}\n"},
        {keyDown, "KPRESS|{\"keyCode\":4294967295}\n"},
        {key(30, false), "KREL|{\"keyCode\":30}\n"},
        {text("say \"hi\"\nnow"), "KEYTEXT|{\"text\":\"say \\\"hi\\\"\\nnow\"}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatInputLine(c.event), c.line);
}

}  // namespace
}  // namespace koc::session
