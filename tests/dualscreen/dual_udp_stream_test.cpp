// Stream 1 over the real UDP path: the simulator's UDP endpoint grants a session, the stream's
// channel (the platform's) activates on it, and the device's sealed video frames reach the
// surface as pictures.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "device-sim/udp/sim_udp_codec.h"
#include "device-sim/udp/sim_udp_endpoint.h"
#include "device-sim/video/sim_video_encoder.h"
#include "dual_fakes.h"
#include "dualscreen/dual_screen_stream.h"
#include "dualscreen/dual_udp_channel.h"
#include "media/video_surface_item.h"

namespace {

using koc::dualscreen::DualScreenStream;
using koc::test::waitUntil;

TEST(DualUdpStream, TheDevicesFramesReachTheSurfaceOverUdp) {
    koc::sim::SimUdpEndpoint endpoint;
    ASSERT_TRUE(endpoint.start());
    const koc::sim::SimUdpMaterial material = endpoint.openSession(koc::sim::simUdpKey("13572468"));

    DualScreenStream stream(koc::dualscreen::udpChannelFactory(), koc::dualscreen::makePlatformDecoderBackend());
    VideoSurfaceItem surface;
    stream.attachSurface(&surface);
    DualScreenStream::Config config;
    config.host = "127.0.0.1";
    config.port = endpoint.port();
    config.sessionId = material.sessionId;
    config.token = material.token;
    config.salt = material.salt;
    config.key = material.key;
    config.frameRepair = true;
    ASSERT_TRUE(stream.start(config));
    // The device learns the client's address from its first heartbeat.
    ASSERT_TRUE(waitUntil([&] { return endpoint.clientKnown(material.sessionId); }));

    // Key frames every fourth picture: a frame the loaded machine drops is followed by a new
    // starting point soon.
    koc::sim::SimVideoEncoder::Config enc;
    enc.width = 320;
    enc.height = 180;
    enc.keyInterval = 4;
    std::string error;
    const auto clip = koc::sim::encodeClip(enc, 12, &error, &koc::sim::kReferenceBlue);
    ASSERT_FALSE(clip.empty()) << error;
    std::uint32_t frameId = 1;
    for (const auto& unit : clip) {
        ASSERT_TRUE(endpoint.sendVideo(material.sessionId, frameId++, unit.ptsUs, unit.data.data(), unit.data.size(), 20));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waitUntil([&] { return !surface.image().isNull(); }));
    const QColor centre = surface.image().pixelColor(160, 90);
    EXPECT_GT(centre.blue(), 200);
    EXPECT_LT(centre.red(), 60);
    EXPECT_TRUE(stream.linkStatus().active);
    EXPECT_GT(stream.statsSnapshot().udpFrames, 0u);
    EXPECT_TRUE(waitUntil([&] { return stream.linkStatus().ackAgeMs >= 0; })) << "heartbeats are echoed";
    stream.stop();
    EXPECT_FALSE(stream.linkStatus().active);
}

}  // namespace
