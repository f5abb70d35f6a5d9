#include "media/rgb_picture_worker.h"

#include <utility>

#include "media/rgb_picture_converter.h"
#include "media/shared_picture_slot.h"
#include "platform/thread_start.h"

namespace koc::media {

RgbPictureWorker::RgbPictureWorker(Callbacks callbacks) : callbacks_(std::move(callbacks)) {
    thread_ = platform::startThread([this] {
        platform::nameThisThread(kThreadName);
        run();
    });
}

RgbPictureWorker::~RgbPictureWorker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void RgbPictureWorker::request(const Job& job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (job.frameKey <= lastKey_) return;
        pending_ = job;
    }
    wake_.notify_one();
}

bool RgbPictureWorker::takeNewest(Converted& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (newest_ < 0) return false;
    shown_ = std::exchange(newest_, -1);
    const Buffer& b = buffers_[std::size_t(shown_)];
    out = Converted{&b.image, b.frameKey, b.timing};
    return true;
}

std::uint64_t RgbPictureWorker::conversions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return conversions_;
}

void RgbPictureWorker::run() {
    RgbPictureConverter converter;  // not thread-safe: lives and converts on this thread only
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || pending_.has_value(); });
        if (stopping_) return;
        const Job job = *std::exchange(pending_, std::nullopt);
        if (job.frameKey <= lastKey_) continue;
        // Neither the picture on screen nor the newest one waiting is written over.
        int target = 0;
        while (target == shown_ || target == newest_) ++target;
        Buffer& buffer = buffers_[std::size_t(target)];
        lock.unlock();

        const std::shared_ptr<SharedPictureSlot> slot = SharedPictureSlot::open(job.sharedHandle);
        const KeyedMutex::Acquire acquired =
            slot ? slot->keyedMutex().tryAcquire(job.frameKey) : KeyedMutex::Acquire::Abandoned;
        bool done = false;
        if (acquired == KeyedMutex::Acquire::Acquired) {
            const PicturePlanes planes = planesOf(slot->picture());
            const int pitch = job.size.width() * 4;
            if (buffer.image.size() != job.size) {
                buffer.bytes.assign(RgbPictureConverter::destinationBytes(job.size.height(), pitch), 0);
                buffer.image = QImage(buffer.bytes.data(), job.size.width(), job.size.height(), pitch,
                                      QImage::Format_ARGB32_Premultiplied);
            }
            // Premultiplied 0xAARRGGBB in native order: B, G, R, A in memory here, with A 255
            // throughout. It is the format of the software scene graph's backing store on X,
            // which the node's painting then copies row by row instead of converting.
            done = converter.convert(planes, job.colour, job.size.width(), job.size.height(),
                                     RgbPictureConverter::Layout::Bgra, buffer.bytes.data(), pitch);
            slot->endRead();  // the decoder has its buffers back
        } else if (acquired == KeyedMutex::Acquire::Timeout && callbacks_.notReleased) {
            callbacks_.notReleased(job.frameKey);
        }

        lock.lock();
        if (!done) continue;
        buffer.frameKey = job.frameKey;
        buffer.timing = job.timing;
        newest_ = target;
        lastKey_ = job.frameKey;
        ++conversions_;
        lock.unlock();
        if (callbacks_.converted) callbacks_.converted();
        lock.lock();
    }
}

}  // namespace koc::media
