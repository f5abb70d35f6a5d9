// PresentationFeature: the picture on the GUI side and the pipeline that makes it. GUI thread
// only, except where the header says otherwise.
#include "controller/presentation/presentation_feature.h"

#include "base/log.h"
#include "controller/context/controller_context.h"
#include "controller/presentation/pipeline_adapters.h"
#include "media/remote_frame_provider.h"
#include "media/surface_presenter.h"
#include "media/video_pipeline.h"
#include "media/video_surface_item.h"
#include "session/version_gate.h"

namespace koc::controller {

PresentationFeature::PresentationFeature(ControllerContext& context, IAudioFeature& audio,
                                         RemoteFrameProvider* provider, std::function<DeviceFacts()> facts,
                                         QObject* parent)
    : QObject(parent), ctx_(context), audio_(audio), frameProvider_(provider), facts_(std::move(facts)) {
    media::SurfacePresenter::Hooks hooks;
    // Shutdown stops the pipeline and then detaches the presenter, which forgets its pending
    // picture, so the epoch is never asked for in between.
    hooks.pipelineEpoch = [this]() -> std::uint64_t { return pipeline_ ? pipeline_->statsSnapshot().epoch : 0; };
    hooks.surfaceReady = [this](const char* source) {
        markSurfaceReady(source);
        // The first pictures of a stream may have taken the image path before the item
        // reported that it draws shared frames; that image is hidden now and only holds memory.
        if (frameProvider_ && !frameProvider_->currentImage().isNull()) {
            frameProvider_->setImage(QImage());
            emit frameChanged();
        }
    };
    presenter_ = new media::SurfacePresenter(std::move(hooks), this);
    clock_ = std::make_unique<PipelineClock>();
    factory_ = std::make_unique<PipelineDecoderFactory>(*this);
    sink_ = std::make_unique<PipelineFrameSink>(*this);
    requests_ = std::make_unique<PipelineRequestChannel>(ctx_);
    avGate_ = std::make_unique<PipelineAvGate>(audio_);
    pipeline_ = std::make_unique<VideoPipeline>(makePipelineConfig());
    pipeline_->start();
}

PresentationFeature::~PresentationFeature() { stopPipeline(); }

VideoPipelineConfig PresentationFeature::makePipelineConfig() {
    VideoPipelineConfig config;
    config.clock = clock_.get();
    config.decoderFactory = factory_.get();
    config.sink = sink_.get();
    config.requestChannel = requests_.get();
    config.avGate = avGate_.get();
    config.postRequestPump = [this] {
        ctx_.post([this] {
            if (!ctx_.destroying.load()) pipeline_->runRequestPump();
        });
    };
    config.canRequestKeyFrame = [this] { return canRequestKeyFrame(); };
    config.codec = negotiatedHevc_.load() ? kCodecHevc : kCodecH264;
    return config;
}

bool PresentationFeature::canRequestKeyFrame() const {
    return !ctx_.destroying.load() && ctx_.connected.load() && ctx_.authenticated.load();
}

void PresentationFeature::submitVideoFrame(const session::BinaryFrame& frame) {
    if (!ctx_.destroying.load()) pipeline_->submit(frame);
}

void PresentationFeature::setNegotiatedCodec(bool hevc) {
    negotiatedHevc_.store(hevc);
    pipeline_->setCodec(hevc ? kCodecHevc : kCodecH264);
}

QString PresentationFeature::negotiatedCodec() const {
    if (!ctx_.authenticated) return QStringLiteral("--");
    return negotiatedHevc_.load() ? QStringLiteral("HEVC") : QStringLiteral("H.264");
}

// The pipeline's destructor stops and joins its decode worker and releases the decoder
// through the factory; the sink's sharer and scaler go once no picture can arrive.
void PresentationFeature::stopPipeline() {
    if (!pipeline_) return;
    pipeline_.reset();
    sink_->releaseSharing();
    sink_->releaseScaler();
}

void PresentationFeature::setVideoSurface(QObject* item) { presenter_->setVideoSurface(item); }

void PresentationFeature::detachVideoSurface() { presenter_->detachVideoSurface(); }

void PresentationFeature::invalidateSurfaceGpu() {
    if (VideoSurfaceItem* item = presenter_->videoSurface()) item->invalidateGpu();
}

QImage PresentationFeature::currentImage() const {
    return frameProvider_ ? frameProvider_->currentImage() : QImage();
}

bool PresentationFeature::videoFrameReady() const {
    if (!firstPictureShown_) return false;
    const DeviceFacts facts = facts_();
    if (facts.emulator) return true;
    if (!facts.screenShareReported) {
        // Devices before 1.6 never report a screen-sharing state: their first picture counts.
        const auto version = session::parseVersionTriple(facts.serverVersion.toStdString());
        return !version || version->major == 0 || (version->major == 1 && version->minor < 6);
    }
    return facts.screenShareStarted;
}

void PresentationFeature::markSurfaceReady(const char* source) {
    if (firstPictureShown_) return;
    firstPictureShown_ = true;
    emit videoFrameReadyChanged();
    appLogVerbose(stderr, "[QtFrame] current-session surface ready source=%s\n", source);
}

void PresentationFeature::onCpuFrameReady() {
    if (!ctx_.destroying.load()) {
        emit frameChanged();
        if (!currentImage().isNull()) markSurfaceReady("CPU");
    }
    imagePostPending_.store(false);
}

void PresentationFeature::applyFrameSize(int width, int height) {
    if (ctx_.destroying.load() || (width == frameWidth_ && height == frameHeight_)) return;
    frameWidth_ = width;
    frameHeight_ = height;
    frameInfoReady_ = true;
    emit frameInfoChanged();
}

void PresentationFeature::applyFrameBytes(int payloadBytes) {
    if (ctx_.destroying.load()) return;
    frameSize_ = payloadBytes;
    emit frameInfoChanged();
}

void PresentationFeature::applyFrameInfo(int width, int height, int payloadBytes) {
    frameWidth_ = width;
    frameHeight_ = height;
    frameSize_ = payloadBytes;
    frameInfoReady_ = true;
    emit frameInfoChanged();
}

void PresentationFeature::clearVideoDisplay(bool recreateDecoder, bool resetPipeline) {
    // Leave GPU mode first, so the item falls back to the (now empty) CPU picture.
    presenter_->clearSurfaceGpu();
    if (frameProvider_) frameProvider_->setImage(QImage());
    sink_->forgetPictureSize();
    frameWidth_ = frameHeight_ = frameSize_ = 0;
    frameInfoReady_ = false;
    if (firstPictureShown_) {
        firstPictureShown_ = false;
        emit videoFrameReadyChanged();
    }
    emit frameInfoChanged();
    emit frameChanged();
    appLogVerbose(stderr, "[QtFrame] display cleared; waiting for new stream\n");
    if (resetPipeline) {
        pipeline_->reset(recreateDecoder);
        sink_->discardUnreadPictures();
    }
}

void PresentationFeature::endStream() {
    pipeline_->flushForTransportSwitch();
    pipeline_->reset(false);
    // Pictures of the ended stream that the item never took are let go at once, not when the
    // next stream's pictures reuse their slots.
    sink_->discardUnreadPictures();
}

void PresentationFeature::requestSurfaceGpuClear() { presenter_->requestSurfaceGpuClear(); }

QQuickWindow* PresentationFeature::primaryWindow() const { return presenter_->boundWindow(); }

VideoSurfaceItem* PresentationFeature::primarySurface() const { return presenter_->videoSurface(); }

}  // namespace koc::controller
