#pragma once
// Converts shared pictures to RGB off the thread that draws them, for windows that Qt Quick's
// software scene graph draws (with QPainter, on the GUI thread). Each picture is converted
// once, by the RGB picture converter, at the device-pixel size it is shown at, into one of
// three images made once per size: the one on screen, the newest converted and not yet
// shown, and the one being written. So no picture allocates, the picture on screen is never
// written over, and the producer's picture is let go as soon as it has been converted.
//
// Thread affinity: request, takeNewest and the destructor on the thread that draws (the
// owner); the conversions run on the worker's own thread, named kThreadName. The callbacks
// run on the worker's thread and must only post.

#include <QImage>
#include <QSize>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "session/frame_timing.h"

namespace koc::media {

class RgbPictureWorker {
public:
    static constexpr const char* kThreadName = "ko-convert";

    // One shared picture to convert: the frame ring's slot, the key it was published
    // under, its colour (an Nv12Colour id) and the size to convert it to.
    struct Job {
        std::uint64_t sharedHandle = 0;
        std::uint64_t frameKey = 0;
        std::uint8_t colour = 0;
        QSize size;
        FrameTiming timing;  // handed back with the picture
    };
    struct Callbacks {
        std::function<void()> converted;                  // a picture waits in takeNewest
        std::function<void(std::uint64_t frameKey)> notReleased;  // the producer still holds it
    };
    // A converted picture. The image stays unchanged until the next successful takeNewest.
    struct Converted {
        const QImage* image = nullptr;
        std::uint64_t frameKey = 0;
        FrameTiming timing;
    };

    explicit RgbPictureWorker(Callbacks callbacks);
    // Waits for a conversion under way, then stops the thread.
    ~RgbPictureWorker();
    RgbPictureWorker(const RgbPictureWorker&) = delete;
    RgbPictureWorker& operator=(const RgbPictureWorker&) = delete;

    // Converts job's picture next, in place of a job not started yet. Pictures not newer
    // than the last one converted are left alone.
    void request(const Job& job);
    // The newest converted picture becomes the one shown, and the one shown before may be
    // written over. False (and nothing changes) when no picture was converted since.
    bool takeNewest(Converted& out);

    // Tests: pictures converted so far.
    std::uint64_t conversions() const;

private:
    struct Buffer {
        std::vector<std::uint8_t> bytes;  // the image's rows and the converter's tail
        QImage image;  // Format_ARGB32_Premultiplied, opaque throughout, on bytes
        std::uint64_t frameKey = 0;
        FrameTiming timing;
    };

    void run();

    const Callbacks callbacks_;
    // Guards the members below up to thread_ (a buffer's contents only while it is neither
    // shown_ nor newest_); never held while converting or calling back.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Job> pending_;
    bool stopping_ = false;
    std::array<Buffer, 3> buffers_;
    int shown_ = -1;    // drawn by the owner; never written
    int newest_ = -1;   // converted, not taken yet
    std::uint64_t lastKey_ = 0;  // the newest picture converted
    std::uint64_t conversions_ = 0;
    std::thread thread_;
};

}  // namespace koc::media
