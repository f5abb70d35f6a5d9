#pragma once
// The presentation feature's implementations of the video pipeline's faces. Each is owned by
// the feature (or, for the request channel and the gate, reads what the feature was handed)
// and never outlives it. The factory, the sink and the gate run on the pipeline's decode
// worker under its decoder lock; the request channel on any thread; the clock everywhere.
// None of them touches a GUI object: what the GUI must see is posted to the GUI thread through
// the controller's context, as a call that does nothing once the controller is being
// destroyed.

#include "media/pipeline_interfaces.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace koc::media {
class Nv12FrameSharer;
class Nv12ImageConverter;
}

namespace koc::controller {

class ControllerContext;
class IAudioFeature;
class PresentationFeature;

// Steady-clock milliseconds.
class PipelineClock final : public IPipelineClock {
public:
    std::int64_t nowMs() override;
};

class PipelineDecoderFactory final : public IDecoderFactory {
public:
    explicit PipelineDecoderFactory(PresentationFeature& owner) : owner_(owner) {}
    std::unique_ptr<IVideoDecoder> createDecoder(bool hardware, int codec) override;
    // This platform layer offers no hardware decoding device: always false, so the pipeline
    // decodes in software.
    bool ensureHardwareDevice() override;
    // Drops what hangs off the decoding device: the sink's frame sharer and its read-back count.
    void releaseHardwareDevice() override;

private:
    PresentationFeature& owner_;
};

class PipelineFrameSink final : public IDecodedFrameSink {
public:
    // Widest picture handed to the user interface; wider pictures are scaled down.
    static constexpr int kMaxImageWidth = 1920;
    // Slots of the ring that carries shared pictures to the session view's item. An unread
    // picture stays in the ring only while the presenter may still show it
    // (SurfacePresenter::mayStillShow); others would only keep the decoder's buffers from
    // going back to it.
    static constexpr std::size_t kSharedSlots = 5;

    explicit PipelineFrameSink(PresentationFeature& owner);
    ~PipelineFrameSink() override;

    // Software pictures go to the item as shared frames through the frame ring while the
    // item draws them, hardware pictures while the presenter's GPU path is ready; otherwise
    // (and once a picture could not be shared) they are converted to images.
    bool deliverFrame(const DecodedFrame& frame, const std::uint64_t& epoch) override;
    void reportFrameInfo(int payloadBytes) override;
    void onDecoderEvent(int event) override;
    std::uint64_t readbackCount() override { return readbackCount_.load(); }

    // Forget the last picture size, so that the next picture reports its size again.
    void forgetPictureSize();
    // Free the cached scaler (decode worker stopped).
    void releaseScaler();
    // Let every picture of the frame ring go and zero the read-back count (decode worker, or
    // the thread that stops the pipeline).
    void releaseSharing();
    // Any thread: a new stream; the pictures published to the ring that the render side has
    // not taken will never be shown: let them go. The number let go.
    std::size_t discardUnreadPictures();

    // The image size a picture of width x height is converted to.
    static void outputSize(int width, int height, int* outWidth, int* outHeight);

private:
    // The GPU branch: the answer for the pipeline when the sharer took the picture (true
    // published, false every slot busy), or nothing when sharing has just ended for good and
    // the CPU path must take it.
    std::optional<bool> shareFrame(const DecodedFrame& frame, std::uint64_t epoch);
    bool convertToImage(const DecodedFrame& frame);
    // Both planes and strides of at least the width; logs the picture otherwise.
    static bool validPicture(const DecodedFrame& frame);

    PresentationFeature& owner_;
    // The frame ring: references to the decoder's pictures on their way to the item. Lives as
    // long as the sink; publish on the decode worker only (see releaseSharing),
    // discardUnreadPictures from any thread.
    std::unique_ptr<media::Nv12FrameSharer> sharer_;
    std::atomic<std::uint64_t> readbackCount_{0};
    // Last picture size seen; written by the decode worker, zeroed from the GUI thread.
    std::atomic<std::int64_t> lastSize_{0};
    // The image path's scaler cache; decode worker only (and the destructor, after the
    // worker has stopped).
    std::unique_ptr<media::Nv12ImageConverter> converter_;
};

// The next value of a request-id counter: the old value of an atomic increment, or the one
// after it when that old value is 0 (the counter wrapped), so that an id is never 0. Any
// thread.
std::uint32_t takeNonZeroId(std::atomic<std::uint32_t>& counter);

// Key-frame requests go out on the control session of the context.
class PipelineRequestChannel final : public IKeyFrameRequestChannel {
public:
    explicit PipelineRequestChannel(const ControllerContext& context) : ctx_(context) {}
    // An id of takeKeyFrameRequestId's counter, or 0 while no control session exists.
    std::uint32_t nextRequestId() override;
    void sendKeyFrameRequest(std::uint32_t requestId) override;

private:
    const ControllerContext& ctx_;
};

// Asks the audio path, whose player clock and A/V gate decide.
class PipelineAvGate final : public IAvGate {
public:
    explicit PipelineAvGate(IAudioFeature& audio) : audio_(audio) {}
    bool admitFrame(const DecodedFrame& frame) override;

private:
    IAudioFeature& audio_;
};

}  // namespace koc::controller
