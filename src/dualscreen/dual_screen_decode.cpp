// The decode worker of DualScreenStream: key-frame gate, parameter-set assembly, decoder
// life, and the hand-off of pictures to the mailbox (shared texture or image). Everything
// here runs on the worker thread.

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/log.h"
#include "dualscreen/dual_screen_stream.h"
#include "media/nv12_frame_sharer.h"
#include "session/steady_clock.h"

namespace koc::dualscreen {

using session::steadyNowMs;

namespace {

// Also the longest the worker sleeps in one wait, since the wait ends at the next deadline.
constexpr std::int64_t kDiagnosticsPeriodMs = 5000;

const char* codecName(int codec) { return codec == kCodecHevc ? "HEVC" : "H.264"; }

void appendSpan(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& unit) {
    out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

// Each round waits for a frame, for the end of running_ or for the diagnostics deadline, takes at
// most one frame, and handles it after queueMutex_ is released, so decoding does not hold up
// whoever fills the queue. Every way out destroys the decoder and closes the key-frame gate, so a
// later run starts at a key frame.
void DualScreenStream::dualDecodeWorker() {
    if (!running_.load()) {
        destroyDecoder();
        waitingForKeyFrame_.store(true);
        return;
    }
    diagDeadlineMs_ = steadyNowMs() + kDiagnosticsPeriodMs;
    for (;;) {
        session::BinaryFrame frame;
        bool taken = false;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            // A deadline already past gives a wait of 0 instead of a negative one.
            const std::int64_t waitMs = std::max<std::int64_t>(0, diagDeadlineMs_ - steadyNowMs());
            queueCv_.wait_for(lock, std::chrono::milliseconds(waitMs),
                              [this] { return !queue_.empty() || !running_.load(); });
            if (!running_.load() && queue_.empty()) break;
            if (!queue_.empty()) {
                frame = std::move(queue_.front());
                queue_.pop_front();
                // The payload has moved into frame by now, so its size is what the queue has lost.
                queuedBytes_ -= frame.payload.size();
                taken = true;
            }
        }
        // Checked on every round, not only after a timeout, so a steady flow of frames cannot hold
        // the diagnostics back.
        if (steadyNowMs() >= diagDeadlineMs_) {
            writeDiagnostics();
            diagDeadlineMs_ = steadyNowMs() + kDiagnosticsPeriodMs;
        }
        if (taken && !stopping_.load()) processFrame(frame);
        if (!running_.load()) break;
    }
    destroyDecoder();
    waitingForKeyFrame_.store(true);
}

// The order matters: the adapter check may drop the decoder and close the gate, the parameter sets
// are cached before the gate can reject the frame, and the decoder is built only once a frame has
// got past the gate.
void DualScreenStream::processFrame(const session::BinaryFrame& frame) {
    // A device on another adapter than the window's: build decoder and device again there.
    // The new decoder has no reference pictures, so it starts at the next key frame.
    const std::uint64_t renderId = renderAdapterId_.load();
    // An adapter id of 0 on either side skips the comparison and leaves the decoder alone.
    if (deviceActive_ && renderId != 0 && deviceAdapterId_ != 0 && renderId != deviceAdapterId_) {
        // The decoder goes first because it may have been opened on the device that
        // releaseGpuShare() gives back.
        destroyDecoder();
        releaseGpuShare();
        waitingForKeyFrame_.store(true);
    }

    const bool hevc = codec_ == kCodecHevc;
    const std::uint8_t* data = frame.payload.data();
    const std::size_t size = frame.payload.size();
    const NalScanResult scan = scanNalUnits(data, size, hevc);
    auto cache = [data](std::vector<std::uint8_t>& into, const NalSpan& span) {
        into.assign(data + span.offset, data + span.offset + span.length);
    };
    if (scan.hasSps) cache(spsCache_, scan.sps);
    if (scan.hasPps) cache(ppsCache_, scan.pps);
    if (hevc && scan.hasVps) cache(vpsCache_, scan.vps);
    // H.264 needs two sets and HEVC three. The caches survive destroyDecoder(), so a rebuilt
    // decoder can be fed from them.
    const bool cachesComplete = !spsCache_.empty() && !ppsCache_.empty() && (!hevc || !vpsCache_.empty());

    // While the gate is closed, a key frame opens it, another frame with picture data is counted
    // and dropped, and a frame with no picture data, such as one of parameter sets alone, goes on
    // to the decoder with the gate still closed.
    if (waitingForKeyFrame_.load()) {
        if (isKeyFrame(scan, hevc)) {
            if (!cachesComplete && !missingParamSetsLogged_) {
                appLog(stderr,
                       "[DualScreen] stream=1 keyframe arrived without cached SPS/PPS (%s); decoder cannot start "
                       "until parameter sets are received\n",
                       codecName(codec_));
                missingParamSetsLogged_ = true;
            }
            if (decoder_) decoder_->flush();
            waitingForKeyFrame_.store(false);
            decodeFailures_ = 0;
            appLogVerbose(stderr, "[DualScreen] stream=1 recovery point accepted\n");
        } else if (scan.hasVcl) {
            waitingDrops_.fetch_add(1);
            return;
        }
    }

    if (!decoder_ && !ensureDecoder()) {
        // The frame that opened the gate is lost with the decoder: wait for the next key frame.
        waitingForKeyFrame_.store(true);
        return;
    }

    const bool lacksParamSets = !scan.hasSps || !scan.hasPps || (hevc && !scan.hasVps);
    const std::uint8_t* input = data;
    std::size_t inputSize = size;
    // Puts the missing sets in front of the payload, in the order VPS, SPS, PPS. An HEVC frame
    // that brings only its SPS goes in as cached VPS, cached PPS, then the payload. This holds for
    // any frame that lacks sets, not only for key frames. A frame that has them all is passed
    // without a copy.
    if (lacksParamSets && cachesComplete) {
        inputBuffer_.clear();
        if (hevc && !scan.hasVps) appendSpan(inputBuffer_, vpsCache_);
        if (!scan.hasSps) appendSpan(inputBuffer_, spsCache_);
        if (!scan.hasPps) appendSpan(inputBuffer_, ppsCache_);
        inputBuffer_.insert(inputBuffer_.end(), frame.payload.begin(), frame.payload.end());
        input = inputBuffer_.data();
        inputSize = inputBuffer_.size();
    }

    decodeIn_.fetch_add(1);
    lastInMs_.store(steadyNowMs());
    const int result = decoder_->decode(input, inputSize, frame.pts);
    // A result above 0 ends the run of failures. Other results count only for frames with picture
    // data, so parameter sets alone do not bring the limit nearer. At the limit the decoder is
    // dropped but the device stays, and the next ensureDecoder() builds on it again.
    if (result > 0) {
        decodeFailures_ = 0;
    } else if (scan.hasVcl && ++decodeFailures_ >= kMaxDecodeFailures) {
        decodeFailures_ = 0;
        waitingForKeyFrame_.store(true);
        destroyDecoder();
    }
}

// Tries a decoder on the hardware device first and falls back to software. On success decoder_ is
// open and has its callback; on failure it is null, which makes processFrame() try again with a
// later frame.
bool DualScreenStream::ensureDecoder() {
    if (!deviceActive_) {
        std::uint32_t error = 0;
        std::uint64_t adapterId = 0;
        // False with error 0 means there is no device to be had, which is no failure: software
        // decoding follows without a log line.
        if (backend_->createDevice(renderAdapterId_.load(), &adapterId, &error)) {
            deviceActive_ = true;
            deviceAdapterId_ = adapterId;
        } else if (error != 0) {
            appLog(stderr, "[DualScreen] stream=1 D3D11CreateDevice failed: 0x%08X; software decode\n", error);
        }
    }
    const bool hardware = deviceActive_;
    decoder_ = backend_->makeDecoder();
    int opened = decoder_->open(hardware ? backend_->device() : nullptr, true, codec_);
    if (opened != 0 && hardware) {
        appLog(stderr, "[DualScreen] stream=1 hardware decoder init failed (%d); software\n", opened);
        decoder_.reset();
        // Also clears deviceActive_, so the log below reports software and the next
        // ensureDecoder() call asks for a device again.
        releaseGpuShare();
        decoder_ = backend_->makeDecoder();
        opened = decoder_->open(nullptr, true, codec_);
    }
    if (opened != 0) {
        appLog(stderr, "[DualScreen] stream=1 decoder init failed (%d)\n", opened);
        decoder_.reset();
        return false;
    }
    appLog(stderr, "[DualScreen] stream=1 decoder ready (%s, %s)\n", deviceActive_ ? "D3D11VA" : "software",
           codecName(codec_));
    // Set last, so only the decoder that is kept gets a callback.
    decoder_->setFrameCallback([this](const DecodedFrame& picture) { onDecodedFrame(picture); });
    return true;
}

void DualScreenStream::destroyDecoder() { decoder_.reset(); }

// Drops the share before the device and forgets the adapter id. Callers destroy the decoder first.
void DualScreenStream::releaseGpuShare() {
    gpuShare_.reset();
    if (deviceActive_) backend_->releaseDevice();
    deviceActive_ = false;
    deviceAdapterId_ = 0;
}

// Asked again for each hardware picture, because the render side's adapter and surface can change
// while the stream runs. Both adapter ids must be known and equal.
bool DualScreenStream::canShareGpu() const {
    const std::uint64_t renderId = renderAdapterId_.load();
    return !gpuShareDisabled_ && renderShared_.load() && renderId != 0 && deviceActive_ && deviceAdapterId_ != 0 &&
           deviceAdapterId_ == renderId && surfacePlain_.load() != nullptr;
}

// Sends a picture to the mailbox by one of two ways: a hardware picture as a shared texture where
// canShareGpu() allows it, anything else as an image. A failed share falls through to the image,
// but a busy one does not.
void DualScreenStream::onDecodedFrame(const DecodedFrame& picture) {
    if (stopping_.load()) return;
    decodeOut_.fetch_add(1);
    lastDecodedPtsUs_.store(picture.pts);
    lastOutMs_.store(steadyNowMs());
    if (picture.width != 0 && picture.height != 0) {
        constexpr std::uint32_t kMax = std::numeric_limits<std::int32_t>::max();
        const int w = static_cast<int>(std::min<std::uint32_t>(static_cast<std::uint32_t>(picture.width), kMax));
        const int h = static_cast<int>(std::min<std::uint32_t>(static_cast<std::uint32_t>(picture.height), kMax));
        const bool changed = pictureWidth_.exchange(w) != w;
        // The height exchange stands left of the ||, so it runs even when the width has changed;
        // the other way round, a width change would skip it and leave the old height stored.
        if ((pictureHeight_.exchange(h) != h) || changed) {
            // Queued, so the signal is emitted from the event loop of this object's thread and not
            // from the worker.
            QMetaObject::invokeMethod(this, "frameInfoChanged", Qt::QueuedConnection);
        }
    }
    if (picture.isHardware) {
        const bool shareable = canShareGpu();
        if (!shareable && !gpuUnavailableLogged_) {
            appLog(stderr,
                   "[DualScreen] stream=1 GPU share unavailable (rhiD3d11=%d luid=0x%llX hwLuid=0x%llX surface=%d); "
                   "CPU readback fallback\n",
                   renderShared_.load() ? 1 : 0, static_cast<unsigned long long>(renderAdapterId_.load()),
                   static_cast<unsigned long long>(deviceAdapterId_), surfacePlain_.load() ? 1 : 0);
            gpuUnavailableLogged_ = true;
        }
        if (shareable) {
            if (!gpuShare_) {
                gpuShare_ = std::make_unique<media::Nv12FrameSharer>();
                gpuShare_->configure(kGpuShareSlots);
            }
            gpuAttempts_.fetch_add(1);
            switch (gpuShare_->publish(picture)) {
            case media::Nv12FrameSharer::kBusy:
                // With no free slot the picture is skipped altogether; it is not converted to an
                // image instead.
                gpuNoSlot_.fetch_add(1);
                return;
            case media::Nv12FrameSharer::kUnavailable:
                // Makes canShareGpu() refuse from the next picture on; this one leaves the switch
                // and is published as an image.
                gpuShareDisabled_ = true;
                gpuShare_.reset();
                appLog(stderr, "[DualScreen] stream=1 GPU share disabled; CPU readback fallback\n");
                break;
            case media::Nv12FrameSharer::kPublished: {
                gpuPublished_.fetch_add(1);
                const GpuSharedFrame shared = gpuShare_->lastPublication().sharedFrame(0, picture.timing);
                publishToMailbox(true, shared, QImage());
                gpuFrameActive_.store(true);
                return;
            }
            }
        }
    }
    publishImage(picture);
}

void DualScreenStream::publishImage(const DecodedFrame& picture) {
    // This platform's decoders keep every picture, hardware ones included, in host memory, in
    // the decoder's own planes (NV12 or three planes); a read-back is reading them where they
    // are, at the visible size, never the padded one.
    const int width = picture.width;
    const int height = picture.height;
    if (width <= 1 || height <= 1 || !hasUsablePlanes(picture)) return;
    const AVPixelFormat sourceFormat = picture.threePlanes() ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    const int targetW = std::min(width, kMaxImageWidth);
    // Keeps the aspect ratio, rounded to the nearest line and at least 2: a 1920x1080 picture
    // drawn 1000 wide gets (1000 * 1080 + 960) / 1920 = 563 lines for an exact 562.5. A picture
    // within the width limit keeps its height. The product is 64-bit so that large sizes do not
    // overflow.
    const int targetH =
        static_cast<int>(std::max<long long>(2, (static_cast<long long>(targetW) * height + width / 2) / width));
    if (!scaler_ || scalerSrcW_ != width || scalerSrcH_ != height || scalerSrcFormat_ != int(sourceFormat) ||
        scalerDstW_ != targetW || scalerDstH_ != targetH) {
        // The call frees the context passed in when it no longer fits, so its result must replace
        // scaler_ even when it is null.
        scaler_ = sws_getCachedContext(scaler_, width, height, sourceFormat, targetW, targetH, AV_PIX_FMT_RGBA,
                                       SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        if (!scaler_) {
            scalerSrcW_ = scalerSrcH_ = scalerDstW_ = scalerDstH_ = 0;
            return;
        }
        scalerSrcW_ = width;
        scalerSrcH_ = height;
        scalerSrcFormat_ = int(sourceFormat);
        scalerDstW_ = targetW;
        scalerDstH_ = targetH;
    }
    // Both this format and AV_PIX_FMT_RGBA lay out bytes as R, G, B, A, so the scaler writes
    // straight into the image.
    QImage image(targetW, targetH, QImage::Format_RGBA8888);
    if (image.isNull()) return;
    // For NV12 the scaler reads only the first two planes; the third matters for YUV420P.
    const std::uint8_t* src[4] = {picture.yPlane, picture.uvPlane, picture.vPlane, nullptr};
    const int srcStride[4] = {picture.yStride, picture.uvStride, picture.vStride, 0};
    std::uint8_t* dst[4] = {image.bits(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {static_cast<int>(image.bytesPerLine()), 0, 0, 0};
    sws_scale(scaler_, src, srcStride, 0, height, dst, dstStride);
    cpuPublished_.fetch_add(1);
    publishToMailbox(false, GpuSharedFrame{}, std::move(image));
}

}  // namespace koc::dualscreen
