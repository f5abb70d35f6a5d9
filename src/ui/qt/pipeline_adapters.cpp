/*
 * Connects the decoding pipeline to the session object: it creates decoders, delivers decoded
 * pictures, numbers key-frame requests and asks the audio side whether a picture may be shown. A
 * picture goes first to the shared-frame path when the presenter is ready for it, and otherwise is
 * converted to an image for the provider. Results for the user interface are posted through the
 * owner's context instead of being applied on the calling thread.
 */
#include "ui/qt/pipeline_adapters.h"

#include "base/log.h"
#include "controller/audio/interface.h"
#include "media/ffmpeg_decoder.h"
#include "media/nv12_frame_sharer.h"
#include "media/nv12_image_converter.h"
#include "media/remote_frame_provider.h"
#include "media/steady_time.h"
#include "media/surface_presenter.h"
#include "ui/qt/sessionviewmodel.h"

#include <QImage>

#include <algorithm>
#include <chrono>

// --- clock ---

std::int64_t SteadyPipelineClock::nowMs() { return koc::controller::ControllerContext::steadyNowMs(); }

// --- decoder factory ---

std::unique_ptr<koc::IVideoDecoder> SessionViewModelPipelineFactory::createDecoder(bool hardware,
                                                                                 int codec) {
    auto decoder = koc::makeFFmpegDecoder();
    // No hardware device exists on this platform, so a hardware request opens in software.
    const int result = decoder->open(nullptr, true, codec);
    // `hardware` changes only the log text. On failure the decoder is destroyed on return and the
    // caller gets null.
    if (result != 0) {
        koc::appLog(stderr, "[HW] decoder init failed (%d)%s\n", result,
                    hardware ? ", retry as software" : "");
        return nullptr;
    }
    return decoder;
}

bool SessionViewModelPipelineFactory::ensureHardwareDevice() { return false; }

void SessionViewModelPipelineFactory::releaseHardwareDevice() {
    if (owner_->m_pipelineSink) owner_->m_pipelineSink->releaseSharing();
}

// --- frame sink ---

SessionViewModelPipelineSink::SessionViewModelPipelineSink(SessionViewModel* owner)
    : owner_(owner), converter_(std::make_unique<koc::media::Nv12ImageConverter>()) {}

SessionViewModelPipelineSink::~SessionViewModelPipelineSink() {
    releaseScaler();
    releaseSharing();
}

// Dropping the sharer is enough to start over: the next shareFrame() builds and configures a new
// one.
void SessionViewModelPipelineSink::releaseSharing() {
    sharer_.reset();
    readbackCount_.store(0);
}

void SessionViewModelPipelineSink::releaseScaler() { converter_->release(); }

// 0 matches no real size, so the next picture with positive sides reports its size even if it has
// not changed.
void SessionViewModelPipelineSink::forgetPictureSize() { lastSize_.store(0); }

void SessionViewModelPipelineSink::outputSize(int width, int height, int* outWidth, int* outHeight) {
    const int w = std::min(width, kMaxImageWidth);
    // Keeps the aspect ratio, rounding to nearest by adding half the divisor; the wide type keeps
    // the product from overflowing. If the cap were 1280, 1920x1080 would give 1280x720. `width`
    // must not be 0, which validPicture() ensures before convertToImage() calls this.
    const long long h = (static_cast<long long>(w) * height + width / 2) / width;
    *outWidth = w;
    *outHeight = static_cast<int>(std::max<long long>(2, h));
}

bool SessionViewModelPipelineSink::deliverFrame(const koc::DecodedFrame& frame,
                                                const std::uint64_t& epoch) {
    if (frame.width > 0 && frame.height > 0) {
        // Both sides are packed into one value, width in the upper 32 bits, so a single atomic
        // exchange compares and stores them together. The unsigned cast keeps the height out of
        // the upper half.
        const std::int64_t size = (static_cast<std::int64_t>(frame.width) << 32) |
                                  static_cast<std::uint32_t>(frame.height);
        if (lastSize_.exchange(size) != size) {
            // The posted call may run after this frame is gone, so it captures the owner and plain
            // numbers, not the frame or this sink.
            SessionViewModel* owner = owner_;
            const int w = frame.width, h = frame.height;
            owner->m_ctx.post([owner, w, h] { owner->applyFrameSize(w, h); });
        }
    }
    const koc::media::SurfacePresenter& presenter = *owner_->m_presenter;
    if (!frame.isHardware) {
        // Software pictures sit in host memory, where the frame ring's textures live too: they
        // take the shared path whenever the item's scene graph draws it, and never leave it
        // for a picture that is merely broken.
        if (!validPicture(frame)) return false;
        if (presenter.hostSharingReady()) {
            // An empty result means sharing is unavailable and the image path takes over; true or
            // false is final for this picture.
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
        koc::appLog(stderr, "[HW] frame readback failed\n");
        return false;
    }
    // Counted before the conversion, so a picture that then fails to convert is included.
    readbackCount_.fetch_add(1);
    return convertToImage(frame);
}

bool SessionViewModelPipelineSink::validPicture(const koc::DecodedFrame& frame) {
    const int width = frame.width;
    const int height = frame.height;
    // An NV12 chroma row interleaves U and V at half horizontal resolution, so it needs as many
    // bytes as a luma row; hence both strides are compared with the full width.
    if (width <= 1 || height <= 1 || !frame.yPlane || !frame.uvPlane || frame.yStride < width ||
        frame.uvStride < width) {
        koc::appLog(stderr, "[QtFrame] invalid decoded frame: %dx%d stride=%d/%d\n", width, height,
                    frame.yStride, frame.uvStride);
        return false;
    }
    return true;
}

std::optional<bool> SessionViewModelPipelineSink::shareFrame(const koc::DecodedFrame& frame,
                                                             std::uint64_t epoch) {
    koc::media::SurfacePresenter& presenter = *owner_->m_presenter;
    if (!sharer_) {
        sharer_ = std::make_unique<koc::media::Nv12FrameSharer>();
        sharer_->configure(kSharedSlots);
    }
    // The frame is const, so the publish times are written to a copy.
    koc::DecodedFrame stamped = frame;
    stamped.timing.publishStartUs = koc::media::steadyNowUs();
    switch (sharer_->publish(stamped)) {
    case koc::media::Nv12FrameSharer::kPublished: {
        const koc::media::Nv12FrameSharer::Publication& pub = sharer_->lastPublication();
        // The pipeline hands out pictures of its current epoch only.
        koc::GpuSharedFrame shared = pub.sharedFrame(epoch, stamped.timing);
        shared.timing.publishDoneUs = koc::media::steadyNowUs();
        shared.timing.mailboxPostUs = koc::media::steadyNowUs();
        presenter.offerGpuFrame(shared);
        return true;
    }
    // A busy sharer costs this one picture: sharing stays enabled and no image is made in its
    // place.
    case koc::media::Nv12FrameSharer::kBusy:
        return false;
    case koc::media::Nv12FrameSharer::kUnavailable:
        break;
    }
    // Sharing is switched off before returning, and the empty result sends this same picture down
    // the image path, so it is not lost.
    presenter.setGpuShareDisabled(true);
    koc::appLogVerbose(stderr, "[GpuShare] permanently disabled; CPU readback fallback\n");
    presenter.requestSurfaceGpuClear();
    return std::nullopt;
}

bool SessionViewModelPipelineSink::convertToImage(const koc::DecodedFrame& frame) {
    RemoteFrameProvider* provider = owner_->m_frameProvider;
    // Hardware pictures arrive with only their plane pointers checked, so their size and strides
    // are checked here.
    if (!provider || !validPicture(frame)) return false;
    int outWidth = 0, outHeight = 0;
    outputSize(frame.width, frame.height, &outWidth, &outHeight);
    QImage image = converter_->convert(frame, outWidth, outHeight);
    if (image.isNull()) return false;
    provider->setImage(std::move(image));
    // The image is stored before the flag is raised, so the posted handler finds at least this
    // one. While the flag stays set, further pictures replace the image without queuing another
    // call.
    if (!owner_->m_imagePostPending.exchange(true)) {
        SessionViewModel* owner = owner_;
        owner->m_ctx.post([owner] { owner->onCpuFrameReady(); });
    }
    return true;
}

void SessionViewModelPipelineSink::reportFrameInfo(int payloadBytes) {
    SessionViewModel* owner = owner_;
    owner->m_ctx.post([owner, payloadBytes] {
            // Tested when the call runs, because destruction may have begun after it was posted.
            if (owner->m_ctx.destroying.load()) return;
            owner->m_frameSize = payloadBytes;
            emit owner->frameInfoChanged();
        });
}

void SessionViewModelPipelineSink::onDecoderEvent(int event) {
    if (event == kSwitchedToSoftware) {
        owner_->requestSurfaceGpuClear();
    } else if (event == kDecoderCreateFailed) {
        // The text is chosen now, so it names the codec negotiated at the time of the failure even
        // if that changes before the post runs.
        const QString text = owner_->m_negotiatedHevc.load()
                                 ? QStringLiteral("HEVC decoder initialization failed")
                                 : QStringLiteral("H.264 decoder initialization failed");
        SessionViewModel* owner = owner_;
        owner->m_ctx.post([owner, text] {
                if (!owner->m_ctx.destroying.load()) owner->setStatusText(text, false);
            });
    }
}

// --- key-frame request channel ---

namespace {
// One counter for the whole process, so separate channels do not hand out the same id until it
// wraps. It starts at 1 because 0 means no request.
std::atomic<std::uint32_t> gRequestCounter{1};
}  // namespace

std::uint32_t takeNonZeroId(std::atomic<std::uint32_t>& counter) {
    std::uint32_t id = counter.fetch_add(1);
    // After 4294967295 the counter wraps to 0; that value is skipped and the next id is 1.
    if (id == 0) id = counter.fetch_add(1);
    return id;
}

std::uint32_t SessionViewModelPipelineRequestChannel::takeRequestId() { return takeNonZeroId(gRequestCounter); }

std::uint32_t SessionViewModelPipelineRequestChannel::nextRequestId() {
    // Checked first so that no id is used up without a control session; takeRequestId() makes no
    // such check.
    if (!owner_->hasControlSession()) return 0;
    return takeRequestId();
}

void SessionViewModelPipelineRequestChannel::sendKeyFrameRequest(std::uint32_t requestId) {
    owner_->sendKeyFrameRequest(requestId);
}

// --- A/V gate ---

bool SessionViewModelPipelineAvGate::admitFrame(const koc::DecodedFrame& frame) {
    return audio_.admitPicture(static_cast<std::int64_t>(frame.pts));
}
