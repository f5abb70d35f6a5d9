#pragma once
// The adapters that bind the runtime's faces to the real objects: the control session, the
// main stream's UDP channel (with the reachability probe) and the video pipeline. Each holds
// one plain pointer, not owned; every operation on a null target does nothing (false, or an
// empty result). They keep no state and take no lock of their own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "udp/udp_faces.h"

namespace koc {

namespace session {
class RemoteSession;
}
class UdpMediaChannel;
class VideoPipeline;

std::unique_ptr<IUdpSignalingFace> makeUdpSignalingAdapter(session::RemoteSession* session);
std::unique_ptr<IUdpChannelFace> makeUdpChannelAdapter(UdpMediaChannel* channel);
std::unique_ptr<IUdpPipelineFace> makeUdpPipelineAdapter(VideoPipeline* pipeline);

// Five clear probes to host:port on a socket of its own; ok when at least 3 are answered, with
// the average round-trip time of the answered ones. Ends early once *cancel != expected.
UdpProbeResult probeUdpEndpoint(const std::string& host, std::uint16_t port, const std::atomic<std::uint64_t>* cancel,
                                std::uint64_t expected);

}  // namespace koc
