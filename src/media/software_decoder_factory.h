#pragma once
// A decoder factory without a hardware device: every decoder is a low-delay software
// FFmpegDecoder. Used where no GPU path exists (benchmarks, tests, secondary streams).
// Called on the decode worker, like any IDecoderFactory.

#include "media/pipeline_interfaces.h"

namespace koc {

class SoftwareDecoderFactory final : public IDecoderFactory {
public:
    std::unique_ptr<IVideoDecoder> createDecoder(bool hardware, int codec) override;
    bool ensureHardwareDevice() override { return false; }
    void releaseHardwareDevice() override {}
};

}  // namespace koc
