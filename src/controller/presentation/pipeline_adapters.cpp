/*
 * Connects the video pipeline to the rest of the controller: it opens software decoders, takes in
 * decoded pictures, numbers key-frame requests and passes timestamps to the audio side. A decoded
 * picture enters at deliverFrame and leaves either through the frame ring to the presenter or,
 * converted to a QImage, through the frame provider. An empty answer from shareFrame moves the
 * same picture from the first route to the second. Size, byte count and status changes reach the
 * feature as posted calls, while the presenter is called directly on the decode worker.
 */
#include "controller/presentation/pipeline_adapters.h"

#include "base/log.h"
#include "controller/context/controller_context.h"
#include "controller/audio/interface.h"
#include "controller/presentation/interface.h"
#include "controller/presentation/presentation_feature.h"
#include "media/ffmpeg_decoder.h"
#include "media/nv12_frame_sharer.h"
#include "media/nv12_image_converter.h"
#include "media/remote_frame_provider.h"
#include "media/steady_time.h"
#include "media/surface_presenter.h"
#include "session/remote_session.h"

#include <QImage>

#include <algorithm>
#include <chrono>

namespace koc::controller {

// --- clock ---

std::int64_t PipelineClock::nowMs() { return ControllerContext::steadyNowMs(); }

// --- decoder factory ---

std::unique_ptr<IVideoDecoder> PipelineDecoderFactory::createDecoder(bool hardware,
                                                                                 int codec) {
    auto decoder = makeFFmpegDecoder();
    // No hardware device exists on this platform, so a hardware request opens in software.
    const int result = decoder->open(nullptr, true, codec);
    if (result != 0) {
        appLog(stderr, "[HW] decoder init failed (%d)%s\n", result,
                    hardware ? ", retry as software" : "");
        return nullptr;
    }
    return decoder;
}

bool PipelineDecoderFactory::ensureHardwareDevice() { return false; }

void PipelineDecoderFactory::releaseHardwareDevice() {
    // The feature creates this factory before the sink, so the sink pointer can still be null.
    if (owner_.sink_) owner_.sink_->releaseSharing();
}

// --- frame sink ---

PipelineFrameSink::PipelineFrameSink(PresentationFeature& owner)
    : owner_(owner), sharer_(std::make_unique<media::Nv12FrameSharer>()),
      converter_(std::make_unique<media::Nv12ImageConverter>()) {
    sharer_->configure(kSharedSlots);
    // The presenter outlives the sink (the feature's child, destroyed after its members).
    media::SurfacePresenter* presenter = owner_.presenter_;
    // The presenter pointer is copied here and not read again, so the feature has to create its
    // presenter before the sink.
    sharer_->setUnreadOwner([presenter](std::uint64_t key) { return presenter->mayStillShow(key); });
}

// On shutdown stopPipeline has already made both releases, so each has to tolerate running again
// on an emptied state.
PipelineFrameSink::~PipelineFrameSink() {
    releaseScaler();
    releaseSharing();
}

void PipelineFrameSink::releaseSharing() {
    // The ring lets every picture it holds go; a new one is made at the next shared picture.
    sharer_->configure(kSharedSlots);
    readbackCount_.store(0);
}

// The feature calls this after resetting the pipeline, so that pictures published right up to the
// reset are let go too.
std::size_t PipelineFrameSink::discardUnreadPictures() { return sharer_->discardUnread(); }

void PipelineFrameSink::releaseScaler() { converter_->release(); }

// Zero matches no packed size, because deliverFrame packs only sizes whose width and height are
// both positive.
void PipelineFrameSink::forgetPictureSize() { lastSize_.store(0); }

void PipelineFrameSink::outputSize(int width, int height, int* outWidth, int* outHeight) {
    const int w = std::min(width, kMaxImageWidth);
    // Adding half the width before dividing rounds the height to the nearest integer: 2000x1001
    // becomes 1920x961, where plain division would give 960. The product is taken in long long so
    // that it cannot overflow an int. The width must not be zero; convertToImage checks the
    // picture before it calls this. The lower bound of 2 below keeps a very flat picture from
    // scaling to no height.
    const long long h = (static_cast<long long>(w) * height + width / 2) / width;
    *outWidth = w;
    *outHeight = static_cast<int>(std::max<long long>(2, h));
}

bool PipelineFrameSink::deliverFrame(const DecodedFrame& frame,
                                                const std::uint64_t& epoch) {
    if (frame.width > 0 && frame.height > 0) {
        // Width sits in the upper 32 bits and height in the lower, so one atomic exchange compares
        // and replaces both. A stream that turns from 1080x2400 to 2400x1080 therefore counts as a
        // new size, while repeated pictures of one size post nothing to the GUI thread.
        const std::int64_t size = (static_cast<std::int64_t>(frame.width) << 32) |
                                  static_cast<std::uint32_t>(frame.height);
        if (lastSize_.exchange(size) != size) {
            PresentationFeature* owner = &owner_;
            const int w = frame.width, h = frame.height;
            owner->ctx_.post([owner, w, h] { owner->applyFrameSize(w, h); });
        }
    }
    const media::SurfacePresenter& presenter = *owner_.presenter_;
    if (!frame.isHardware) {
        // Software pictures sit in host memory, where the frame ring's textures live too: they
        // take the shared path whenever the item's scene graph draws it, and never leave it
        // for a picture that is merely broken.
        if (!validPicture(frame)) return false;
        if (presenter.hostSharingReady()) {
            // A busy ring answers with a present false, which returns here and drops the picture
            // without converting it. Only an empty answer falls through to the image path.
            if (const std::optional<bool> taken = shareFrame(frame, epoch)) return *taken;
        }
        return convertToImage(frame);
    }
    if (presenter.gpuPathReady()) {
        if (const std::optional<bool> taken = shareFrame(frame, epoch)) return *taken;
    }
    // This platform's decoding layer keeps hardware pictures in host memory: reading one
    // back is reading its planes, at the picture's own size (never the padded surface's).
    if (!frame.yPlane || !frame.uvPlane) {
        appLog(stderr, "[HW] frame readback failed\n");
        return false;
    }
    // Counted before the conversion, so a picture whose conversion then fails is included.
    readbackCount_.fetch_add(1);
    return convertToImage(frame);
}

bool PipelineFrameSink::validPicture(const DecodedFrame& frame) {
    const int width = frame.width;
    const int height = frame.height;
    if (width <= 1 || height <= 1 || !hasUsablePlanes(frame)) {
        appLog(stderr, "[QtFrame] invalid decoded frame: %dx%d stride=%d/%d\n", width, height,
                    frame.yStride, frame.uvStride);
        return false;
    }
    return true;
}

std::optional<bool> PipelineFrameSink::shareFrame(const DecodedFrame& frame,
                                                             std::uint64_t epoch) {
    media::SurfacePresenter& presenter = *owner_.presenter_;
    DecodedFrame stamped = frame;
    // The stamp goes into a local copy because the pipeline's frame is const. It has to be set
    // before publishing, since the shared frame below takes its timing from this copy.
    stamped.timing.publishStartUs = media::steadyNowUs();
    switch (sharer_->publish(stamped)) {
    case media::Nv12FrameSharer::kPublished: {
        const media::Nv12FrameSharer::Publication& pub = sharer_->lastPublication();
        // The pipeline hands out pictures of its current epoch only.
        GpuSharedFrame shared = pub.sharedFrame(epoch, stamped.timing);
        shared.timing.publishDoneUs = media::steadyNowUs();
        // Both stamps have to be written before the offer, because they travel inside the frame
        // handed to the presenter.
        shared.timing.mailboxPostUs = media::steadyNowUs();
        presenter.offerGpuFrame(shared);
        return true;
    }
    case media::Nv12FrameSharer::kBusy:
        return false;
    case media::Nv12FrameSharer::kUnavailable:
        break;
    }
    // Reached only when the sharer cannot share at all. The presenter is told to stop sharing and
    // to clear what the item shows from the GPU, and the empty result sends this same picture on
    // to convertToImage.
    presenter.setGpuShareDisabled(true);
    appLogVerbose(stderr, "[GpuShare] permanently disabled; CPU readback fallback\n");
    presenter.requestSurfaceGpuClear();
    return std::nullopt;
}

bool PipelineFrameSink::convertToImage(const DecodedFrame& frame) {
    RemoteFrameProvider* provider = owner_.frameProvider_;
    if (!provider || !validPicture(frame)) return false;
    int outWidth = 0, outHeight = 0;
    outputSize(frame.width, frame.height, &outWidth, &outHeight);
    QImage image = converter_->convert(frame, outWidth, outHeight);
    if (image.isNull()) return false;
    provider->setImage(std::move(image));
    // At most one notification is queued at a time: three pictures converted before the GUI thread
    // runs lead to a single call. The image is stored before the flag is tested, so the queued
    // call finds a picture in place. onCpuFrameReady lowers the flag again.
    if (!owner_.imagePostPending_.exchange(true)) {
        PresentationFeature* owner = &owner_;
        owner->ctx_.post([owner] { owner->onCpuFrameReady(); });
    }
    return true;
}

void PipelineFrameSink::reportFrameInfo(int payloadBytes) {
    PresentationFeature* owner = &owner_;
    owner->ctx_.post([owner, payloadBytes] { owner->applyFrameBytes(payloadBytes); });
}

void PipelineFrameSink::onDecoderEvent(int event) {
    if (event == kSwitchedToSoftware) {
        owner_.requestSurfaceGpuClear();
    } else if (event == kDecoderCreateFailed) {
        // The text is built at the time of the failure, so a codec negotiated before the posted
        // call runs does not change which decoder it names.
        const QString text = owner_.negotiatedHevc() ? QStringLiteral("HEVC decoder initialization failed")
                                                     : QStringLiteral("H.264 decoder initialization failed");
        const ControllerContext* ctx = &owner_.ctx_;
        ctx->post([ctx, text] {
            if (!ctx->destroying.load()) ctx->setStatus(text, false);
        });
    }
}

// --- key-frame request channel ---

namespace {
std::atomic<std::uint32_t> gRequestCounter{1};
}  // namespace

std::uint32_t takeNonZeroId(std::atomic<std::uint32_t>& counter) {
    std::uint32_t id = counter.fetch_add(1);
    // With the counter at 4294967295 one call returns that value and wraps the counter to 0; the
    // next call draws 0, discards it and returns 1. Concurrent callers still get different ids,
    // because each draw is its own atomic increment.
    if (id == 0) id = counter.fetch_add(1);
    return id;
}

std::uint32_t takeKeyFrameRequestId() { return takeNonZeroId(gRequestCounter); }

std::uint32_t PipelineRequestChannel::nextRequestId() {
    // Returning early leaves the shared counter untouched, so no id is used up without a session.
    if (!ctx_.session) return 0;
    return takeKeyFrameRequestId();
}

void PipelineRequestChannel::sendKeyFrameRequest(std::uint32_t requestId) {
    // The session is tested again because it may have gone since the id was drawn; the request is
    // then dropped silently.
    if (ctx_.session) ctx_.session->requestKeyFrame(requestId, 0);
}

// --- A/V gate ---

bool PipelineAvGate::admitFrame(const DecodedFrame& frame) {
    // The timestamp is passed on without scaling, and the audio side's answer goes back to the
    // pipeline unchanged.
    return audio_.admitPicture(static_cast<std::int64_t>(frame.pts));
}

}  // namespace koc::controller
