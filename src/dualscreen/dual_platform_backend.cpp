#include <memory>

#include "dualscreen/dual_stream_channel.h"
#include "media/ffmpeg_decoder.h"

namespace koc::dualscreen {

namespace {

// This platform layer offers no hardware decoding device: every decoder is a software one.
class PlatformDecoderBackend final : public DualDecoderBackend {
public:
    bool createDevice(std::uint64_t, std::uint64_t*, std::uint32_t* error) override {
        *error = 0;
        return false;
    }
    void releaseDevice() override {}
    std::unique_ptr<IVideoDecoder> makeDecoder() override { return std::make_unique<FFmpegDecoder>(); }
    platform::GpuDevice* device() override { return nullptr; }
};

}  // namespace

std::unique_ptr<DualDecoderBackend> makePlatformDecoderBackend() {
    return std::make_unique<PlatformDecoderBackend>();
}

}  // namespace koc::dualscreen
