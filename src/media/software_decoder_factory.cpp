/*
 * Opens an FFmpeg decoder without a hardware device and hands it over only once opening succeeded.
 */
#include "media/software_decoder_factory.h"

#include "base/log.h"
#include "media/ffmpeg_decoder.h"

namespace koc {

std::unique_ptr<IVideoDecoder> SoftwareDecoderFactory::createDecoder(bool /*hardware*/, int codec) {
    auto decoder = makeFFmpegDecoder();
    const int result = decoder->open(nullptr, true, codec);
    // The unopened decoder is freed on return.
    if (result != 0) {
        appLog(stderr, "[HW] decoder init failed (%d)\n", result);
        return nullptr;
    }
    return decoder;
}

}  // namespace koc
