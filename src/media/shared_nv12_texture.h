#pragma once
// NV12 pictures shared between the producer of decoded frames (the decode worker) and the
// scene graph's render thread, without a hardware path: each texture is a block of host
// memory with a keyed mutex, reachable from any thread by its shared handle.
//
// Keyed-mutex protocol (both sides only ever try, with a zero time-out, and never block):
//  - the producer acquires key 0, writes the picture and releases under the frame's key;
//  - the reader acquires with that frame key, reads, and releases with key 0.
// The mutex is the only synchronisation between the two sides: whoever holds it may touch
// the pixels, nobody else may.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace koc::media {

class KeyedMutex {
public:
    enum class Acquire {
        Acquired,   // the caller holds the mutex now
        Timeout,    // held by the other side, or last released under another key
        Abandoned,  // the producer dropped the texture; it will never be released again
    };

    // Zero time-out: succeeds only when the mutex is free and was last released with key.
    [[nodiscard]] Acquire tryAcquire(std::uint64_t key);
    // Releases a held mutex under key. False (and no change) when it was not held.
    bool release(std::uint64_t key);
    // Producer side: the texture leaves its ring; later acquisitions report Abandoned.
    void abandon();

    // Diagnostics and tests only: the key of the last release and whether it is held.
    std::uint64_t lastKey() const;
    bool held() const;

private:
    mutable std::mutex mutex_;  // guards the three fields below
    std::uint64_t key_ = 0;
    bool held_ = false;
    bool abandoned_ = false;
};

// One shared NV12 texture: width x height luma bytes, then (height / 2) rows of interleaved
// U,V pairs, both planes with a row pitch of width. Width and height are even.
class SharedNv12Texture {
public:
    ~SharedNv12Texture();
    SharedNv12Texture(const SharedNv12Texture&) = delete;
    SharedNv12Texture& operator=(const SharedNv12Texture&) = delete;

    // A new texture registered under a handle no other texture of the process has had.
    // Null when the size is not positive and even.
    static std::shared_ptr<SharedNv12Texture> create(int width, int height);
    // The texture registered under handle, null when it no longer exists. Any thread.
    static std::shared_ptr<SharedNv12Texture> open(std::uint64_t handle);

    std::uint64_t handle() const { return handle_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int pitch() const { return width_; }
    KeyedMutex& keyedMutex() { return mutex_; }

    // The planes. Touch them only while holding keyedMutex().
    std::uint8_t* luma() { return pixels_.data(); }
    std::uint8_t* chroma() { return pixels_.data() + std::size_t(width_) * std::size_t(height_); }
    const std::uint8_t* luma() const { return pixels_.data(); }
    const std::uint8_t* chroma() const {
        return pixels_.data() + std::size_t(width_) * std::size_t(height_);
    }

private:
    SharedNv12Texture(std::uint64_t handle, int width, int height);

    const std::uint64_t handle_;
    const int width_;
    const int height_;
    std::vector<std::uint8_t> pixels_;
    KeyedMutex mutex_;
};

}  // namespace koc::media

namespace koc::media {

// Shared textures live in host memory, which every render device can read: this is the
// adapter id that a video surface reports for them, and that a decoder producing them
// reports for its device, so that both sides can be compared like two GPU adapters.
inline constexpr std::uint64_t kHostMemoryAdapterId = 1;

}  // namespace koc::media
