#pragma once
// PresentationFeature: the session's main picture. It owns the video pipeline and its faces
// (clock, decoder factory, frame sink, key-frame request channel, A/V gate), the surface
// presenter that binds the session view's video item and carries shared pictures to it, the
// picture facts QML reads (size, payload size, whether the first picture is shown) and the
// codec the stream runs. Pictures reach the item as shared pictures whenever the item draws
// them; otherwise the sink converts them to RGB images in the frame provider on the decode
// worker and announces them with frameChanged.
//
// Thread rule: GUI thread, except submitVideoFrame (receive threads), endStream (the
// disconnect worker), setNegotiatedCodec and
// pipeline().restartStream() (the control session's receive thread, before the stream's next
// frame), negotiatedHevc and requestSurfaceGpuClear (any thread), and the faces, which run on
// the decode worker and reach the GUI thread only through ControllerContext::post. The frame
// provider is thread-safe and not owned; it outlives the feature.
//
// Start/stop/teardown: built by the facade while it is constructed, after the context and
// before the session exists; the pipeline's decode worker starts in the constructor. A
// connection clears the display (clearVideoDisplay, invalidateSurfaceGpu); its end is
// endStream (disconnect worker). At the facade's destruction, after the UDP path and the audio
// worker have stopped: stopPipeline() (joins the decode worker, then lets the sink's frame
// ring and scaler go), then detachVideoSurface(). After stopPipeline only the getters,
// detachVideoSurface and the destructor may run. The presenter is a child of this object.

#include "controller/presentation/interface.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class RemoteFrameProvider;

namespace koc {
class VideoPipeline;
struct VideoPipelineConfig;
namespace media {
class SurfacePresenter;
}
namespace session {
struct BinaryFrame;
}
}  // namespace koc

namespace koc::controller {

class ControllerContext;
class IAudioFeature;
class PipelineAvGate;
class PipelineClock;
class PipelineDecoderFactory;
class PipelineFrameSink;
class PipelineRequestChannel;

class PresentationFeature final : public QObject, public PrimaryPicture {
    Q_OBJECT

public:
    // The device facts that decide whether a shown picture counts as the session's video.
    struct DeviceFacts {
        bool emulator = false;
        bool screenShareReported = false;  // the device reported a screen-sharing state
        bool screenShareStarted = false;   // and that state is "started"
        QString serverVersion;
    };

    // `facts` is asked on the GUI thread whenever videoFrameReady is read. `parent` (the
    // facade) keeps the feature in its object tree; the owner still deletes it.
    PresentationFeature(ControllerContext& context, IAudioFeature& audio, RemoteFrameProvider* provider,
                        std::function<DeviceFacts()> facts, QObject* parent = nullptr);
    ~PresentationFeature() override;

    // --- properties (GUI thread) ---
    bool frameInfoReady() const { return frameInfoReady_; }
    int frameWidth() const { return frameWidth_; }
    int frameHeight() const { return frameHeight_; }
    int frameSize() const { return frameSize_; }
    bool videoFrameReady() const;
    QString frameSource() const { return frameSource_; }
    QImage currentImage() const;
    QString negotiatedCodec() const;

    // Binds the session view's video item (null unbinds).
    void setVideoSurface(QObject* item);
    void detachVideoSurface();
    // Empties the display for a new stream; `resetPipeline` also resets the pipeline (with a
    // new decoder when `recreateDecoder`).
    void clearVideoDisplay(bool recreateDecoder, bool resetPipeline = true);
    // The connection ended (the disconnect worker): the pipeline empties its queue and waits
    // for a new stream, and the pictures the item never took are let go.
    void endStream();
    // A new connection: the item's drawing forgets the shared textures it has opened.
    void invalidateSurfaceGpu();
    // Any thread: sharing has ended (software decoding, or sharing unavailable for good).
    void requestSurfaceGpuClear();
    // The device's FRAME_INFO: the picture's size and payload bytes.
    void applyFrameInfo(int width, int height, int payloadBytes);

    // Receive threads: one video frame of the main stream into the pipeline.
    void submitVideoFrame(const session::BinaryFrame& frame);
    // The control session's receive thread or the GUI thread: the codec the device streams.
    void setNegotiatedCodec(bool hevc);
    // Joins the decode worker and frees the sink's picture resources; see the contract above.
    void stopPipeline();
    // The session is live: connected, authenticated and not being destroyed. Any thread.
    bool canRequestKeyFrame() const;

    // The pipeline, for the facade's connection steps and this folder's statistics and UDP
    // path; valid until stopPipeline.
    VideoPipeline& pipeline() { return *pipeline_; }
    const VideoPipeline& pipeline() const { return *pipeline_; }
    media::SurfacePresenter& presenter() { return *presenter_; }

    // PrimaryPicture.
    QQuickWindow* primaryWindow() const override;
    VideoSurfaceItem* primarySurface() const override;
    bool negotiatedHevc() const override { return negotiatedHevc_.load(); }

signals:
    void frameInfoChanged();
    void frameChanged();
    void videoFrameReadyChanged();

private:
    friend class PipelineDecoderFactory;
    friend class PipelineFrameSink;

    VideoPipelineConfig makePipelineConfig();
    void markSurfaceReady(const char* source);
    // Posted by the sink: a CPU picture is in the provider.
    void onCpuFrameReady();
    // Posted by the sink: the decoded pictures' size changed.
    void applyFrameSize(int width, int height);
    // Posted by the sink: the payload size of the newest picture.
    void applyFrameBytes(int payloadBytes);

    ControllerContext& ctx_;
    IAudioFeature& audio_;
    RemoteFrameProvider* const frameProvider_ = nullptr;  // not owned
    const std::function<DeviceFacts()> facts_;

    // Picture facts (GUI thread).
    bool frameInfoReady_ = false;
    int frameWidth_ = 0;
    int frameHeight_ = 0;
    int frameSize_ = 0;
    bool firstPictureShown_ = false;
    const QString frameSource_ = QStringLiteral("image://remote/frame");

    // Written on the control session's receive thread, read anywhere.
    std::atomic<bool> negotiatedHevc_{false};
    // A CPU picture notice is queued (set by the sink, cleared on the GUI thread).
    std::atomic<bool> imagePostPending_{false};

    // A child of this object, so it outlives the pipeline whose sink offers it pictures.
    media::SurfacePresenter* presenter_ = nullptr;

    // The pipeline before its faces in destruction (declared after them).
    std::unique_ptr<PipelineClock> clock_;
    std::unique_ptr<PipelineDecoderFactory> factory_;
    std::unique_ptr<PipelineFrameSink> sink_;
    std::unique_ptr<PipelineRequestChannel> requests_;
    std::unique_ptr<PipelineAvGate> avGate_;
    std::unique_ptr<VideoPipeline> pipeline_;
};

}  // namespace koc::controller
