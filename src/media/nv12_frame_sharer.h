#pragma once
// Carries decoded pictures from the decode worker to the render thread through a ring of
// shared slots (shared_picture_slot.h), so that the render side never waits for the
// producer and the producer never waits for the render side. Where a hardware decoder shared
// a ring of NV12 textures between two devices, here a slot holds the decoder's picture in
// its own layout (NV12 or three planes): the NV12 of the name is the ring's role, not the
// pictures' format.
//
// Each publication puts a reference to the decoder's picture (no copy of its planes) into a
// free slot and releases the slot's keyed mutex under a new frame key; the render side opens
// the slot by its handle and reads it after acquiring with that key, then lets the picture go.
// Keys come from one process-wide counter, starting at 1, so no two publications anywhere in
// the process share a key.
//
// Pictures held: at most one per slot of the current ring (published and unread, or being
// read). Which unread pictures stay has one owner, the reader (setUnreadOwner): before each
// publication the ring lets go of every unread picture the reader says it will never take,
// and it never lets go of the newest. A picture the render side never takes is also let go
// when its slot is reused, when the ring is retired for a new size, by discardUnread (a new
// stream) and by release; so a render side that stops taking pictures keeps at most the
// ring's size of the decoder's buffers from going back to it.
//
// Threads: configure, publish and release run on one thread at a time (the owner's decode
// worker, or the thread that drops the decoding device); discardUnread, setUnreadOwner and
// the introspection on any thread. ringsMutex_ guards the rings against the latter. The
// unread owner is asked on the publishing thread under ringsMutex_, so it must take no lock
// that is ever held while calling into the ring.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "media/media_records.h"
#include "media/shared_picture_slot.h"

namespace koc::media {

class Nv12FrameSharer {
public:
    enum PublishResult {
        kPublished = 0,    // lastPublication() describes the picture
        kBusy = 1,         // no slot free now; only this picture is lost for display
        kUnavailable = 2,  // this picture cannot be shared (the session's sink stops sharing)
    };

    struct Publication {
        std::uint64_t sharedHandle = 0;
        std::uint64_t frameKey = 0;
        std::int32_t textureWidth = 0;
        std::int32_t textureHeight = 0;
        std::int32_t visibleWidth = 0;
        std::int32_t visibleHeight = 0;

        // The hand-off record for the video item, stamped with the pipeline epoch and the
        // picture's timing.
        GpuSharedFrame sharedFrame(std::uint64_t epoch, const FrameTiming& timing) const {
            GpuSharedFrame frame;
            frame.sharedHandle = sharedHandle;
            frame.frameKey = frameKey;
            frame.textureWidth = textureWidth;
            frame.textureHeight = textureHeight;
            frame.visibleWidth = visibleWidth;
            frame.visibleHeight = visibleHeight;
            frame.epoch = epoch;
            frame.timing = timing;
            return frame;
        }
    };

    // Slots are made to the surface size a decoder would use: the picture rounded up to
    // whole 16x16 blocks, the picture itself at the top left.
    static constexpr int kSurfaceAlignment = 16;
    // At most this many earlier rings stay alive after size changes, so that handles the
    // render side opened recently stay valid.
    static constexpr std::size_t kMaxRetiredRings = 2;

    Nv12FrameSharer() = default;
    ~Nv12FrameSharer() { release(); }
    Nv12FrameSharer(const Nv12FrameSharer&) = delete;
    Nv12FrameSharer& operator=(const Nv12FrameSharer&) = delete;

    // Whether the reader may still take the picture published under frameKey. A picture it
    // answers false for once must never be taken later.
    using UnreadOwner = std::function<bool(std::uint64_t frameKey)>;

    // Releases everything, then makes the sharer usable with a ring of slotCount entries.
    void configure(std::size_t slotCount);
    // From the next publication on, unread pictures stay only while owner answers true for
    // them (the newest always stays); without an owner they stay until their slots are
    // reused. Kept across configure and release.
    void setUnreadOwner(UnreadOwner owner);
    // Puts a reference to the picture into a free slot; see PublishResult. A picture without
    // a source frame cannot be shared.
    [[nodiscard]] PublishResult publish(const DecodedFrame& picture);
    // Any thread: lets every published picture that no reader has taken go (their slots
    // become free). The number let go.
    std::size_t discardUnread();
    // Drops every ring and the last publication; publish returns kUnavailable until the
    // next configure.
    void release();

    const Publication& lastPublication() const { return last_; }
    // The process-wide key counter's next value (tests and diagnostics).
    static std::uint64_t peekNextFrameKey();

    // Introspection for tests and diagnostics.
    std::size_t retiredRingCount() const { return retired_.size(); }
    std::vector<std::uint64_t> currentRingHandles() const;

private:
    struct Slot {
        std::shared_ptr<SharedPictureSlot> shared;
        std::uint64_t key = 0;  // key of the last release under a frame key; 0 = never
    };
    struct Ring {
        std::vector<Slot> entries;
        int width = 0;
        int height = 0;
    };

    bool ensureSlots(int width, int height);
    bool ownerMayTake(const Slot& slot) const;
    void letGoOfUnreadTheOwnerLeft();
    static void clearSlots(Ring& ring);
    std::optional<std::size_t> takeFreeSlot();

    mutable std::mutex ringsMutex_;  // guards everything below
    bool configured_ = false;
    std::size_t slotCount_ = 3;
    UnreadOwner unreadOwner_;
    Ring current_;
    std::list<Ring> retired_;  // oldest first
    std::size_t nextSlot_ = 0;
    std::optional<std::size_t> lastPublished_;
    Publication last_;
};

}  // namespace koc::media
