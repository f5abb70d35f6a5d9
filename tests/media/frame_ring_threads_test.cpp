// The frame ring on the threads that use it: the decode worker publishing (and asking the
// reader's side which unread pictures it may still take), the render thread taking pictures
// and letting them go, and a third thread (the GUI or the disconnect worker) discarding what
// nobody took, all at once. Run under ThreadSanitizer too; at the end no
// picture may still be held.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "media/nv12_frame_sharer.h"
#include "media/picture_ref.h"
#include "picture/nv12_fixture.h"

namespace koc::media {
namespace {

TEST(FrameRingThreads, PublishingTakingAndDiscardingAtOnceLeaveNothingHeld) {
    Nv12FrameSharer ring;
    ring.configure(5);
    std::mutex latestMutex;  // guards latest, as the presenter's mailbox does
    Nv12FrameSharer::Publication latest;
    ring.setUnreadOwner([&](std::uint64_t key) {
        std::lock_guard<std::mutex> lock(latestMutex);
        return key == latest.frameKey;
    });
    std::atomic<bool> producing{true};
    std::vector<test::Nv12Picture> pictures;  // the producer's, read after it is joined

    std::thread producer([&] {
        for (int i = 0; i < 300; ++i) {
            pictures.push_back(test::Nv12Picture::solid(64, 32, std::uint8_t(i), 128, 128));
            if (ring.publish(pictures.back().frame()) == Nv12FrameSharer::kPublished) {
                std::lock_guard<std::mutex> lock(latestMutex);
                latest = ring.lastPublication();
            }
        }
        producing = false;
    });
    std::thread reader([&] {
        std::uint64_t taken = 0;
        while (producing) {
            Nv12FrameSharer::Publication pub;
            {
                std::lock_guard<std::mutex> lock(latestMutex);
                pub = latest;
            }
            if (pub.frameKey <= taken) continue;
            auto slot = SharedPictureSlot::open(pub.sharedHandle);
            if (slot && slot->keyedMutex().tryAcquire(pub.frameKey) == KeyedMutex::Acquire::Acquired) {
                EXPECT_EQ(slot->picture().planeCount, 2);
                taken = pub.frameKey;
                slot->endRead();
            }
        }
    });
    std::thread discarder([&] {
        while (producing) {
            ring.discardUnread();
            std::this_thread::yield();
        }
    });
    producer.join();
    reader.join();
    discarder.join();

    ring.discardUnread();
    ring.release();
    // Only the test's own reference to each picture is left.
    for (const test::Nv12Picture& p : pictures) EXPECT_EQ(pictureReferenceCount(p.source.frame()), 1);
}

}  // namespace
}  // namespace koc::media
