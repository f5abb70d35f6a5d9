#include "ui/qt/pipeline_adapters.h"

#include "app/log.h"
#include "media/ffmpeg_decoder.h"
#include "media/nv12_frame_sharer.h"
#include "media/remote_frame_provider.h"
#include "media/steady_time.h"
#include "media/surface_presenter.h"
#include "ui/qt/sessionviewmodel.h"

#include <QImage>

#include <algorithm>
#include <chrono>

extern "C" {
#include <libswscale/swscale.h>
}

// --- clock ---

std::int64_t SteadyPipelineClock::nowMs() { return SessionViewModel::steadyNowMs(); }

// --- decoder factory ---

std::unique_ptr<koc::IVideoDecoder> SessionViewModelPipelineFactory::createDecoder(bool hardware,
                                                                                 int codec) {
    auto decoder = koc::makeFFmpegDecoder();
    // No hardware device exists on this platform, so a hardware request opens in software.
    const int result = decoder->open(nullptr, true, codec);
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

SessionViewModelPipelineSink::SessionViewModelPipelineSink(SessionViewModel* owner) : owner_(owner) {}

SessionViewModelPipelineSink::~SessionViewModelPipelineSink() {
    releaseScaler();
    releaseSharing();
}

void SessionViewModelPipelineSink::releaseSharing() {
    sharer_.reset();
    readbackCount_.store(0);
}

void SessionViewModelPipelineSink::releaseScaler() {
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    scalerInWidth_ = scalerInHeight_ = scalerOutWidth_ = scalerOutHeight_ = 0;
}

void SessionViewModelPipelineSink::forgetPictureSize() { lastSize_.store(0); }

void SessionViewModelPipelineSink::outputSize(int width, int height, int* outWidth, int* outHeight) {
    const int w = std::min(width, kMaxImageWidth);
    const long long h = (static_cast<long long>(w) * height + width / 2) / width;
    *outWidth = w;
    *outHeight = static_cast<int>(std::max<long long>(2, h));
}

bool SessionViewModelPipelineSink::deliverFrame(const koc::DecodedFrame& frame,
                                                const std::uint64_t& epoch) {
    if (frame.width > 0 && frame.height > 0) {
        const std::int64_t size = (static_cast<std::int64_t>(frame.width) << 32) |
                                  static_cast<std::uint32_t>(frame.height);
        if (lastSize_.exchange(size) != size) {
            SessionViewModel* owner = owner_;
            const int w = frame.width, h = frame.height;
            owner->postToGui([owner, w, h] { owner->applyFrameSize(w, h); });
        }
    }
    if (frame.isHardware && owner_->m_presenter->gpuPathReady()) {
        if (const std::optional<bool> taken = shareFrame(frame, epoch)) return *taken;
    }
    if (frame.isHardware) {
        // This platform's decoding layer keeps hardware pictures in host memory: reading one
        // back is reading its planes, at the picture's own size (never the padded surface's).
        if (!frame.yPlane || !frame.uvPlane) {
            koc::appLog(stderr, "[HW] frame readback failed\n");
            return false;
        }
        readbackCount_.fetch_add(1);
    }
    return convertToImage(frame);
}

std::optional<bool> SessionViewModelPipelineSink::shareFrame(const koc::DecodedFrame& frame,
                                                             std::uint64_t epoch) {
    koc::media::SurfacePresenter& presenter = *owner_->m_presenter;
    if (!sharer_) {
        sharer_ = std::make_unique<koc::media::Nv12FrameSharer>();
        sharer_->configure(kSharedSlots);
    }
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
    case koc::media::Nv12FrameSharer::kBusy:
        return false;
    case koc::media::Nv12FrameSharer::kUnavailable:
        break;
    }
    presenter.setGpuShareDisabled(true);
    koc::appLogVerbose(stderr, "[GpuShare] permanently disabled; CPU readback fallback\n");
    presenter.requestSurfaceGpuClear();
    return std::nullopt;
}

bool SessionViewModelPipelineSink::convertToImage(const koc::DecodedFrame& frame) {
    RemoteFrameProvider* provider = owner_->m_frameProvider;
    if (!provider) return false;
    const int width = frame.width;
    const int height = frame.height;
    if (width <= 1 || height <= 1 || !frame.yPlane || !frame.uvPlane || frame.yStride < width ||
        frame.uvStride < width) {
        koc::appLog(stderr, "[QtFrame] invalid decoded frame: %dx%d stride=%d/%d\n", width, height,
                    frame.yStride, frame.uvStride);
        return false;
    }
    int outWidth = 0, outHeight = 0;
    outputSize(width, height, &outWidth, &outHeight);
    if (!scaler_ || scalerInWidth_ != width || scalerInHeight_ != height ||
        scalerOutWidth_ != outWidth || scalerOutHeight_ != outHeight) {
        scaler_ = sws_getCachedContext(scaler_, width, height, AV_PIX_FMT_NV12, outWidth, outHeight,
                                       AV_PIX_FMT_RGBA, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        if (!scaler_) {
            scalerInWidth_ = scalerInHeight_ = scalerOutWidth_ = scalerOutHeight_ = 0;
            koc::appLog(stderr, "[QtFrame] swscale initialization failed for %dx%d\n", width, height);
            return false;
        }
        scalerInWidth_ = width;
        scalerInHeight_ = height;
        scalerOutWidth_ = outWidth;
        scalerOutHeight_ = outHeight;
    }
    QImage image(outWidth, outHeight, QImage::Format_RGBA8888);
    if (image.isNull()) return false;
    const std::uint8_t* src[4] = {frame.yPlane, frame.uvPlane, nullptr, nullptr};
    const int srcStride[4] = {frame.yStride, frame.uvStride, 0, 0};
    std::uint8_t* dst[4] = {image.bits(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {static_cast<int>(image.bytesPerLine()), 0, 0, 0};
    sws_scale(scaler_, src, srcStride, 0, height, dst, dstStride);
    provider->setImage(image);
    if (!owner_->m_imagePostPending.exchange(true)) {
        SessionViewModel* owner = owner_;
        owner->postToGui([owner] { owner->onCpuFrameReady(); });
    }
    return true;
}

void SessionViewModelPipelineSink::reportFrameInfo(int payloadBytes) {
    SessionViewModel* owner = owner_;
    owner->postToGui([owner, payloadBytes] {
            if (owner->m_destroying.load()) return;
            owner->m_frameSize = payloadBytes;
            emit owner->frameInfoChanged();
        });
}

void SessionViewModelPipelineSink::onDecoderEvent(int event) {
    if (event == kSwitchedToSoftware) {
        owner_->requestSurfaceGpuClear();
    } else if (event == kDecoderCreateFailed) {
        const QString text = owner_->m_negotiatedHevc.load()
                                 ? QStringLiteral("HEVC decoder initialization failed")
                                 : QStringLiteral("H.264 decoder initialization failed");
        SessionViewModel* owner = owner_;
        owner->postToGui([owner, text] {
                if (!owner->m_destroying.load()) owner->setStatusText(text, false);
            });
    }
}

// --- key-frame request channel ---

namespace {
std::atomic<std::uint32_t> gRequestCounter{1};
}  // namespace

std::uint32_t SessionViewModelPipelineRequestChannel::takeRequestId() {
    std::uint32_t id = gRequestCounter.fetch_add(1);
    if (id == 0) id = gRequestCounter.fetch_add(1);
    return id;
}

std::uint32_t SessionViewModelPipelineRequestChannel::nextRequestId() {
    if (!owner_->hasControlSession()) return 0;
    return takeRequestId();
}

void SessionViewModelPipelineRequestChannel::sendKeyFrameRequest(std::uint32_t requestId) {
    owner_->sendKeyFrameRequest(requestId);
}

// --- A/V gate ---

bool SessionViewModelPipelineAvGate::admitFrame(const koc::DecodedFrame& frame) {
    std::lock_guard<std::mutex> lock(owner_->m_playerMutex);
    const std::int64_t audioPos = owner_->audioPlayedPtsUsLocked();
    if (audioPos == SessionViewModel::kNoAudioPlayer) return true;
    return owner_->m_avGate.admit(static_cast<std::int64_t>(frame.pts), audioPos);
}
