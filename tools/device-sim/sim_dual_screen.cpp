/*
 * Picks the reply to each second-display request from the options. The start answer and the grant
 * have separate DualAnswer settings, so a test can break one and leave the other working.
 * DUAL_START only describes the display; the media session opens later, while the grant is being
 * built. The handlers only read options_, so peer threads need no lock here.
 */
#include "device-sim/sim_dual_screen.h"

#include "base/json.h"
#include "device-sim/device_sim.h"

namespace koc::sim {

void SimDualScreen::install(DeviceSim& sim) {
    sim.addLineHook([this](SimPeer& peer, const session::ProtocolMessage& line) { onLine(peer, line); });
}

void SimDualScreen::onLine(SimPeer& peer, const session::ProtocolMessage& line) const {
    if (line.type == "DUAL_START") {
        onDualStart(peer);
    } else if (line.type == "DUAL_STOP") {
        if (options_.media) options_.media->closeStream(peer.id());
        // Sent after closeStream returns, and also when no stream was open.
        peer.sendLine("DUAL_STOP_ACK", "{\"ok\":true}");
    } else if (line.type == "UDP_ENABLE_REQ" && jsonInt64(line.payload, "stream") == 1) {
        onStreamUdpRequest(peer, line.payload);
    }
}

void SimDualScreen::onDualStart(SimPeer& peer) const {
    switch (options_.start) {
    case DualAnswer::Silent:
        return;
    case DualAnswer::Malformed:
        peer.sendLine("DUAL_START_ACK", options_.malformedStartBody);
        return;
    case DualAnswer::Refuse: {
        std::string body = "{\"ok\":false";
        if (!options_.refuseReason.empty()) body += ",\"reason\":" + jsonQuoted(options_.refuseReason);
        peer.sendLine("DUAL_START_ACK", body + "}");
        return;
    }
    // Stale and Twice matter only for the UDP grant, so here they answer like Reply.
    default:
        break;
    }
    const DualMediaSource* media = options_.media.get();
    std::string body = "{\"ok\":true,\"stream\":1,\"displayId\":2,\"width\":" +
                       std::to_string(media ? media->width() : options_.width) +
                       ",\"height\":" + std::to_string(media ? media->height() : options_.height) +
                       ",\"port\":" + std::to_string(media ? media->udpPort() : options_.udpPort);
    if (media)
        body += ",\"encodeWidth\":" + std::to_string(media->encodeWidth()) +
                ",\"encodeHeight\":" + std::to_string(media->encodeHeight());
    peer.sendLine("DUAL_START_ACK", body + "}");
}

void SimDualScreen::onStreamUdpRequest(SimPeer& peer, const std::string& body) const {
    if (options_.udp == DualAnswer::Silent) return;
    JsonField attempt;
    // Without a string attemptId there is nothing to echo, so the request goes unanswered.
    if (!findJsonField(body, "attemptId", false, attempt) || attempt.kind != JsonKind::String) return;
    // For Stale, an id ending in 1 will end in 2, and any other ending becomes 1, so the result
    // always differs.
    std::string attemptId(attempt.raw);
    // Another attempt's id: the same length, its last digit changed.
    if (options_.udp == DualAnswer::Stale && !attemptId.empty()) attemptId.back() = attemptId.back() == '1' ? '2' : '1';
    // grantBody may open the media session, so it is open before the client learns its token.
    std::string reply = "{\"ok\":true,\"stream\":1,\"attemptId\":\"" + attemptId + "\"," + grantBody(peer);
    // grantPort wins even over a media source: 6000 there is sent whatever the source's port is.
    // Zero with no source leaves the key out.
    const std::uint16_t port = options_.grantPort != 0 ? options_.grantPort
                               : options_.media      ? options_.media->udpPort()
                                                     : 0;
    if (port != 0) reply += ",\"port\":" + std::to_string(port);
    reply += ",\"audioRed\":1,\"frameRepair\":1}";
    peer.sendLine("UDP_ENABLE_ACK", reply);
    // Resends the finished string, so both replies carry one session and openStream ran once.
    if (options_.udp == DualAnswer::Twice) peer.sendLine("UDP_ENABLE_ACK", reply);
}

std::string SimDualScreen::grantBody(SimPeer& peer) const {
    auto material = [](const std::string& sessionId, const std::string& token, const std::string& salt) {
        return "\"sessionId\":\"" + sessionId + "\",\"token\":\"" + token + "\",\"salt\":\"" + salt + "\"";
    };
    // Session id 0 is invalid material, as the Refuse answer means to send.
    if (options_.udp == DualAnswer::Refuse) return material("0", options_.tokenHex, options_.saltHex);
    // A stale grant answers no attempt: it opens no media.
    if (!options_.media || options_.udp == DualAnswer::Stale)
        return material(std::to_string(options_.sessionId), options_.tokenHex, options_.saltHex);
    const DualMediaSource::Grant grant = options_.media->openStream(peer);
    return material(std::to_string(grant.sessionId), grant.tokenHex, grant.saltHex);
}

}  // namespace koc::sim
