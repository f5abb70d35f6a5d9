#include "media/nv12_frame_sharer.h"

#include <gtest/gtest.h>
#include <set>

#include "picture/nv12_fixture.h"

namespace koc::media {
namespace {

using test::Nv12Picture;

// The render side of a publication: acquire with the frame key, read, let the picture go.
bool readPublication(const Nv12FrameSharer::Publication& pub) {
    auto texture = SharedPictureSlot::open(pub.sharedHandle);
    if (!texture || texture->keyedMutex().tryAcquire(pub.frameKey) != KeyedMutex::Acquire::Acquired) return false;
    texture->endRead();
    return true;
}

// References on a picture besides the test's own: 0 once everybody else let it go.
int heldElsewhere(const PictureRef& ref) { return pictureReferenceCount(ref.frame()) - 1; }

TEST(Nv12FrameSharer, HoldsTheDecodersPlanesByReferenceInAPaddedSurface) {
    // Odd size and wide strides, both layouts: the slot holds the picture's own planes (no
    // copy), with their strides, and the surface is the picture rounded up to 16. Reading it
    // lets the picture go.
    for (const bool threePlanes : {false, true}) {
        SCOPED_TRACE(threePlanes ? "three planes" : "NV12");
        const Nv12Picture picture = Nv12Picture::solid(37, 21, 90, 60, 200, /*extraStride=*/11);
        const DecodedFrame frame = picture.frame(threePlanes);
        Nv12FrameSharer sharer;
        sharer.configure(5);
        ASSERT_EQ(sharer.publish(frame), Nv12FrameSharer::kPublished);
        const auto& pub = sharer.lastPublication();
        EXPECT_EQ(pub.textureWidth, 48);
        EXPECT_EQ(pub.textureHeight, 32);
        EXPECT_EQ(pub.visibleWidth, 37);
        EXPECT_EQ(pub.visibleHeight, 21);
        EXPECT_EQ(heldElsewhere(picture.source), 1) << "the slot's reference";

        auto texture = SharedPictureSlot::open(pub.sharedHandle);
        ASSERT_TRUE(texture);
        ASSERT_EQ(texture->keyedMutex().tryAcquire(pub.frameKey), KeyedMutex::Acquire::Acquired);
        const SharedPicture& held = texture->picture();
        EXPECT_EQ(held.planeCount, threePlanes ? 3 : 2);
        EXPECT_EQ(held.planes[0], frame.yPlane);
        EXPECT_EQ(held.planes[1], frame.uvPlane);
        EXPECT_EQ(held.planes[2], frame.vPlane);
        EXPECT_EQ(held.strides[0], frame.yStride);
        EXPECT_EQ(held.strides[1], frame.uvStride);
        EXPECT_EQ(held.width, 37);
        EXPECT_EQ(held.height, 21);
        texture->endRead();
        EXPECT_EQ(heldElsewhere(picture.source), 0) << "let go once read";
        EXPECT_EQ(texture->picture().planeCount, 0);
    }
}

TEST(Nv12FrameSharer, RejectsPicturesItCannotShare) {
    const Nv12Picture good = Nv12Picture::solid(64, 32, 1, 2, 3);
    struct Case {
        const char* name;
        bool configured;
        void (*spoil)(DecodedFrame&);
    };
    const Case cases[] = {
        {"not configured", false, [](DecodedFrame&) {}},
        {"no luma plane", true, [](DecodedFrame& f) { f.yPlane = nullptr; }},
        {"no chroma plane", true, [](DecodedFrame& f) { f.uvPlane = nullptr; }},
        {"no frame behind the planes", true, [](DecodedFrame& f) { f.source = nullptr; }},
        {"zero width", true, [](DecodedFrame& f) { f.width = 0; }},
        {"negative height", true, [](DecodedFrame& f) { f.height = -4; }},
        {"luma stride below width", true, [](DecodedFrame& f) { f.yStride = f.width - 1; }},
        {"chroma stride below the pairs", true, [](DecodedFrame& f) { f.uvStride = f.width - 2; }},
    };
    for (const Case& c : cases) {
        Nv12FrameSharer sharer;
        if (c.configured) sharer.configure(3);
        DecodedFrame frame = good.frame();
        c.spoil(frame);
        EXPECT_EQ(sharer.publish(frame), Nv12FrameSharer::kUnavailable) << c.name;
    }
    Nv12FrameSharer released;
    released.configure(3);
    ASSERT_EQ(released.publish(good.frame()), Nv12FrameSharer::kPublished);
    released.release();
    EXPECT_EQ(released.publish(good.frame()), Nv12FrameSharer::kUnavailable) << "after release";
}

TEST(Nv12FrameSharer, KeysCountUpAcrossEverySharerOfTheProcess) {
    const Nv12Picture picture = Nv12Picture::solid(16, 16, 1, 2, 3);
    Nv12FrameSharer a;
    Nv12FrameSharer b;
    a.configure(5);
    b.configure(3);
    const std::uint64_t first = Nv12FrameSharer::peekNextFrameKey();
    EXPECT_GE(first, 1u);
    std::uint64_t expected = first;
    for (int i = 0; i < 6; ++i) {
        Nv12FrameSharer& s = (i % 2) ? b : a;
        ASSERT_EQ(s.publish(picture.frame()), Nv12FrameSharer::kPublished);
        EXPECT_EQ(s.lastPublication().frameKey, expected++);
        readPublication(s.lastPublication());
    }
}

TEST(Nv12FrameSharer, FiveSlotsWithAReaderAlwaysFindAFreeSlot) {
    const Nv12Picture picture = Nv12Picture::solid(16, 16, 1, 2, 3);
    Nv12FrameSharer sharer;
    sharer.configure(5);
    std::vector<std::uint64_t> handles;
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(sharer.publish(picture.frame()), Nv12FrameSharer::kPublished) << i;
        handles.push_back(sharer.lastPublication().sharedHandle);
        ASSERT_TRUE(readPublication(sharer.lastPublication()));
    }
    // Round robin over the ring: the slot a picture went to comes back every 5 pictures.
    for (std::size_t i = 5; i < handles.size(); ++i) EXPECT_EQ(handles[i], handles[i - 5]);
}

TEST(Nv12FrameSharer, WithoutAReaderTheOldestUnreadSlotIsReusedNeverTheNewest) {
    const Nv12Picture picture = Nv12Picture::solid(16, 16, 1, 2, 3);
    Nv12FrameSharer sharer;
    sharer.configure(5);
    std::vector<Nv12FrameSharer::Publication> pubs;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(sharer.publish(picture.frame()), Nv12FrameSharer::kPublished);
        pubs.push_back(sharer.lastPublication());
    }
    for (int i = 5; i < 9; ++i) {
        ASSERT_EQ(sharer.publish(picture.frame()), Nv12FrameSharer::kPublished);
        const auto& pub = sharer.lastPublication();
        EXPECT_EQ(pub.sharedHandle, pubs[std::size_t(i - 5)].sharedHandle) << "oldest unread reused";
        EXPECT_NE(pub.sharedHandle, pubs.back().sharedHandle) << "never the newest";
        pubs.push_back(pub);
        // The overwritten picture can no longer be read under its old key.
        auto texture = SharedPictureSlot::open(pub.sharedHandle);
        EXPECT_EQ(texture->keyedMutex().tryAcquire(pubs[std::size_t(i - 5)].frameKey), KeyedMutex::Acquire::Timeout);
    }
}

TEST(Nv12FrameSharer, AReaderHoldingTheOldestUnreadSlotIsSkipped) {
    const Nv12Picture picture = Nv12Picture::solid(16, 16, 1, 2, 3);
    Nv12FrameSharer sharer;
    sharer.configure(4);
    std::vector<Nv12FrameSharer::Publication> pubs;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(sharer.publish(picture.frame()), Nv12FrameSharer::kPublished);
        pubs.push_back(sharer.lastPublication());
    }
    // A reader that samples in place holds the oldest picture while it is on screen.
    auto held = SharedPictureSlot::open(pubs[0].sharedHandle);
    ASSERT_EQ(held->keyedMutex().tryAcquire(pubs[0].frameKey), KeyedMutex::Acquire::Acquired);
    ASSERT_EQ(sharer.publish(picture.frame()), Nv12FrameSharer::kPublished);
    EXPECT_EQ(sharer.lastPublication().sharedHandle, pubs[1].sharedHandle);
    held->keyedMutex().release(0);
}

TEST(Nv12FrameSharer, SmallRingsTakeBackUnreadSlotsButReportBusyWhenNothingIsFree) {
    const Nv12Picture picture = Nv12Picture::solid(16, 16, 1, 2, 3);
    Nv12FrameSharer three;
    three.configure(3);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(three.publish(picture.frame()), Nv12FrameSharer::kPublished) << "unread slots come back " << i;
    }

    Nv12FrameSharer one;
    one.configure(1);
    ASSERT_EQ(one.publish(picture.frame()), Nv12FrameSharer::kPublished);
    const auto unread = one.lastPublication();
    EXPECT_EQ(one.publish(picture.frame()), Nv12FrameSharer::kBusy) << "the only slot holds the newest picture";
    ASSERT_TRUE(readPublication(unread));
    EXPECT_EQ(one.publish(picture.frame()), Nv12FrameSharer::kPublished);
}

TEST(Nv12FrameSharer, SizeChangesRetireRingsAndFreeTheThirdOldest) {
    Nv12FrameSharer sharer;
    sharer.configure(3);
    const int sizes[4][2] = {{64, 32}, {32, 64}, {48, 48}, {80, 16}};
    std::vector<std::vector<std::uint64_t>> rings;
    for (const auto& size : sizes) {
        const Nv12Picture picture = Nv12Picture::solid(size[0], size[1], 1, 2, 3);
        ASSERT_EQ(sharer.publish(picture.frame()), Nv12FrameSharer::kPublished);
        rings.push_back(sharer.currentRingHandles());
    }
    EXPECT_EQ(sharer.retiredRingCount(), Nv12FrameSharer::kMaxRetiredRings);
    for (std::uint64_t h : rings[0]) EXPECT_FALSE(SharedPictureSlot::open(h)) << "oldest ring freed";
    for (int r = 1; r < 4; ++r) {
        for (std::uint64_t h : rings[std::size_t(r)]) EXPECT_TRUE(SharedPictureSlot::open(h)) << "ring " << r;
    }
}

TEST(Nv12FrameSharer, AReaderOfAFreedRingSeesItAbandoned) {
    Nv12FrameSharer sharer;
    sharer.configure(3);
    const Nv12Picture picture = Nv12Picture::solid(16, 16, 1, 2, 3);
    ASSERT_EQ(sharer.publish(picture.frame()), Nv12FrameSharer::kPublished);
    const auto pub = sharer.lastPublication();
    auto opened = SharedPictureSlot::open(pub.sharedHandle);
    sharer.release();
    EXPECT_EQ(opened->keyedMutex().tryAcquire(pub.frameKey), KeyedMutex::Acquire::Abandoned);
    EXPECT_EQ(heldElsewhere(picture.source), 0) << "the picture goes with the ring, not with its last opener";
    opened.reset();
    EXPECT_FALSE(SharedPictureSlot::open(pub.sharedHandle)) << "the handle goes with its last user";
}


// Pictures published one after another, each in a frame of its own, as a decoder whose pool
// had buffers to spare would hand them out; the test keeps one reference to each.
struct PublishedPictures {
    std::vector<Nv12Picture> pictures;

    Nv12FrameSharer::PublishResult publish(Nv12FrameSharer& sharer, int width, int height) {
        pictures.push_back(Nv12Picture::solid(width, height, 1, 2, 3));
        return sharer.publish(pictures.back().frame());
    }
    // Pictures somebody besides the test still holds.
    int held() const {
        int n = 0;
        for (const Nv12Picture& p : pictures) n += heldElsewhere(p.source) > 0 ? 1 : 0;
        return n;
    }
};

TEST(Nv12FrameSharer, ARenderSideThatTakesNothingHoldsAtMostTheRing) {
    // Holding a picture keeps its buffer from the decoder's pool: with no reader, the ring
    // must let the oldest unread picture go for each new one, never keep them all.
    Nv12FrameSharer sharer;
    sharer.configure(5);
    PublishedPictures published;
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(published.publish(sharer, 64, 32), Nv12FrameSharer::kPublished) << i;
        EXPECT_LE(published.held(), 5) << "after picture " << i;
    }
    EXPECT_EQ(published.held(), 5);
}

TEST(Nv12FrameSharer, UnreadPicturesStayWhileTheirOwnerMayTakeThem) {
    // The owner names the pictures it may still take; before each publication the ring lets
    // go of the others that wait unread, but not of one a reader is taking, and the newest
    // stays whatever the owner says.
    Nv12FrameSharer sharer;
    sharer.configure(5);
    std::set<std::uint64_t> mayTake;
    sharer.setUnreadOwner([&mayTake](std::uint64_t key) { return mayTake.count(key) != 0; });
    PublishedPictures published;
    std::vector<Nv12FrameSharer::Publication> pubs;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(published.publish(sharer, 64, 32), Nv12FrameSharer::kPublished) << i;
        pubs.push_back(sharer.lastPublication());
    }
    EXPECT_EQ(published.held(), 1) << "only the newest: the owner named none";

    mayTake = {pubs[3].frameKey};
    auto reading = SharedPictureSlot::open(pubs[3].sharedHandle);
    ASSERT_EQ(published.publish(sharer, 64, 32), Nv12FrameSharer::kPublished);
    pubs.push_back(sharer.lastPublication());
    ASSERT_EQ(reading->keyedMutex().tryAcquire(pubs[3].frameKey), KeyedMutex::Acquire::Acquired);
    mayTake = {pubs[4].frameKey};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(published.publish(sharer, 64, 32), Nv12FrameSharer::kPublished);
        pubs.push_back(sharer.lastPublication());
        mayTake.insert(pubs.back().frameKey);
    }
    EXPECT_GT(heldElsewhere(published.pictures[3].source), 0) << "being read";
    EXPECT_EQ(published.held(), 5) << "the one being read and the four the owner may take";

    // With every slot taken by a picture the owner may take, the new one is the one lost.
    EXPECT_EQ(published.publish(sharer, 64, 32), Nv12FrameSharer::kBusy);
    for (std::size_t i = 4; i < pubs.size(); ++i) EXPECT_TRUE(readPublication(pubs[i])) << i;
    reading->endRead();
    EXPECT_EQ(published.held(), 0);
}

TEST(Nv12FrameSharer, TheNewestPictureIsNeverLetGo) {
    // The reader will take only the picture it was given, which waits unread: publishing the
    // next one must leave that one readable, or publish would answer for a picture that is gone.
    Nv12FrameSharer sharer;
    sharer.configure(5);
    PublishedPictures published;
    ASSERT_EQ(published.publish(sharer, 64, 32), Nv12FrameSharer::kPublished);
    const Nv12FrameSharer::Publication given = sharer.lastPublication();
    sharer.setUnreadOwner([&given](std::uint64_t key) { return key == given.frameKey; });
    ASSERT_EQ(published.publish(sharer, 64, 32), Nv12FrameSharer::kPublished);
    EXPECT_TRUE(readPublication(sharer.lastPublication())) << "the picture just published";
    EXPECT_TRUE(readPublication(given)) << "the picture the reader was given";
}

TEST(Nv12FrameSharer, ResetResizeAndShutdownLetEveryUnreadPictureGo) {
    struct Row {
        const char* what;
        void (*end)(Nv12FrameSharer&, PublishedPictures&);
    };
    const Row rows[] = {
        {"a new stream (discardUnread)", [](Nv12FrameSharer& s, PublishedPictures&) { EXPECT_EQ(s.discardUnread(), 5u); }},
        {"a new size", [](Nv12FrameSharer& s, PublishedPictures& p) { ASSERT_EQ(p.publish(s, 32, 64), Nv12FrameSharer::kPublished); }},
        {"release", [](Nv12FrameSharer& s, PublishedPictures&) { s.release(); }},
        {"configure", [](Nv12FrameSharer& s, PublishedPictures&) { s.configure(5); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Nv12FrameSharer sharer;
        sharer.configure(5);
        PublishedPictures published;
        for (int i = 0; i < 7; ++i) ASSERT_EQ(published.publish(sharer, 64, 32), Nv12FrameSharer::kPublished);
        ASSERT_EQ(published.held(), 5);
        PublishedPictures before;
        before.pictures = published.pictures;  // references of their own to the same frames
        published.pictures.clear();
        row.end(sharer, published);
        EXPECT_EQ(before.held(), 0) << "pictures of the stream before still held";
    }
    // Shutdown with the sharer gone.
    PublishedPictures published;
    {
        Nv12FrameSharer sharer;
        sharer.configure(5);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(published.publish(sharer, 64, 32), Nv12FrameSharer::kPublished);
    }
    EXPECT_EQ(published.held(), 0) << "destroyed";
}

TEST(Nv12FrameSharer, APictureBeingReadGoesWhenItsReaderEndsEvenAfterRelease) {
    Nv12FrameSharer sharer;
    sharer.configure(5);
    PublishedPictures published;
    ASSERT_EQ(published.publish(sharer, 64, 32), Nv12FrameSharer::kPublished);
    ASSERT_EQ(published.publish(sharer, 64, 32), Nv12FrameSharer::kPublished);
    auto reading = SharedPictureSlot::open(sharer.lastPublication().sharedHandle);
    ASSERT_EQ(reading->keyedMutex().tryAcquire(sharer.lastPublication().frameKey), KeyedMutex::Acquire::Acquired);
    EXPECT_EQ(sharer.discardUnread(), 1u) << "only the picture nobody took";
    sharer.release();
    EXPECT_EQ(published.held(), 1) << "the reader's picture stays while it reads";
    EXPECT_EQ(reading->picture().planeCount, 2);
    reading->endRead();
    EXPECT_EQ(published.held(), 0);
}

}  // namespace
}  // namespace koc::media
