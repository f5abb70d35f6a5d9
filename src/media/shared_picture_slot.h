#pragma once
// Decoded pictures shared between the producer (the decode worker) and the scene graph's
// render thread. Without a hardware path there is no texture to share between two devices:
// the shared texture of a GPU ring becomes a slot in host memory that holds a reference to
// one decoded picture (the decoder's own buffers, never a copy: usually its three planes, or
// NV12), guarded by a keyed mutex and reachable from any thread by its shared handle.
//
// Keyed-mutex protocol (both sides only ever try, with a zero time-out, and never block):
//  - the producer acquires key 0, puts the picture in and releases under the frame's key;
//  - the reader acquires with that frame key, reads, lets the picture go and releases with
//    key 0 (endRead), so that the decoder gets its buffers back as soon as they are drawn.
// The mutex is the only synchronisation between the two sides: whoever holds it may touch
// the pixels, nobody else may.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "media/media_records.h"
#include "media/picture_ref.h"

namespace koc::media {

// The keyed mutex of a shared slot: a word under a plain mutex, with the semantics of a GPU
// keyed mutex (acquire only under the key of the last release, never wait).
class KeyedMutex {
public:
    enum class Acquire {
        Acquired,   // the caller holds the mutex now
        Timeout,    // held by the other side, or last released under another key
        Abandoned,  // the producer dropped the slot; it will never be released again
    };

    // Zero time-out: succeeds only when the mutex is free and was last released with key.
    [[nodiscard]] Acquire tryAcquire(std::uint64_t key);
    // Releases a held mutex under key. False (and no change) when it was not held.
    bool release(std::uint64_t key);
    // Producer side: the slot leaves its ring; later acquisitions report Abandoned. True
    // when nobody held the mutex then (so nobody ever will again).
    bool abandon();

    // Diagnostics and tests only: the key of the last release and whether it is held.
    std::uint64_t lastKey() const;
    bool held() const;

private:
    mutable std::mutex mutex_;  // guards the three fields below
    std::uint64_t key_ = 0;
    bool held_ = false;
    bool abandoned_ = false;
};

// The planes of the picture a shared slot holds: the decoder's own buffers, referenced,
// in their own layout (two planes, NV12; or three, I420), at the picture's visible size.
struct SharedPicture {
    PictureRef ref;  // keeps the planes below alive and unchanged
    const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};  // luma, U,V or U, V
    int strides[3] = {0, 0, 0};
    int planeCount = 0;  // 0 = no picture, 2 = NV12, 3 = I420
    int width = 0;       // visible pixels
    int height = 0;
};

// One slot of the frame ring: a surface of width x height (even; the decoder's surface size)
// that holds one picture of at most that size by reference (no pixels of its own), with its
// keyed mutex.
class SharedPictureSlot {
public:
    ~SharedPictureSlot();
    SharedPictureSlot(const SharedPictureSlot&) = delete;
    SharedPictureSlot& operator=(const SharedPictureSlot&) = delete;

    // A new slot registered under a handle no other slot of the process has had.
    // Null when the size is not positive and even.
    static std::shared_ptr<SharedPictureSlot> create(int width, int height);
    // The slot registered under handle, null when it no longer exists. Any thread.
    static std::shared_ptr<SharedPictureSlot> open(std::uint64_t handle);

    std::uint64_t handle() const { return handle_; }
    int width() const { return width_; }
    int height() const { return height_; }
    KeyedMutex& keyedMutex() { return mutex_; }

    // The picture. Touch it only while holding keyedMutex().
    const SharedPicture& picture() const { return picture_; }
    // Producer, holding the mutex: the slot now holds a reference to `picture` (a picture
    // with a source frame and usable planes, at most the slot's size); the previous one
    // is let go. False (nothing held) when no reference can be taken.
    bool hold(const koc::DecodedFrame& picture);
    // Holder of the mutex: lets the picture go (the decoder may reuse its buffers).
    void drop() { picture_ = SharedPicture{}; }
    // Reader: done with the picture; lets it go and releases the mutex with key 0.
    void endRead();
    // Any thread: a picture published under `key` that no reader has taken is let go and
    // the slot becomes free (key 0). False when it was taken, or published under another
    // key, meanwhile.
    bool discardUnread(std::uint64_t key);
    // Producer: the slot leaves its ring. Its picture is let go now, or by the reader
    // that holds the mutex when it ends reading; later acquisitions report Abandoned.
    void abandon();

private:
    SharedPictureSlot(std::uint64_t handle, int width, int height);

    const std::uint64_t handle_;
    const int width_;
    const int height_;
    SharedPicture picture_;  // guarded by mutex_'s protocol: only its holder touches it
    KeyedMutex mutex_;
};

}  // namespace koc::media

namespace koc::media {

// Shared slots live in host memory, which every render device can read: this is the
// adapter id that a video surface reports for them, and that a decoder producing them
// reports for its device, so that both sides can be compared like two GPU adapters.
inline constexpr std::uint64_t kHostMemoryAdapterId = 1;

}  // namespace koc::media
