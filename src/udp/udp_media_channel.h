#pragma once
// UdpMediaChannel: one encrypted UDP media path to the device, activated with the material one
// UDP_ENABLE_ACK granted. It owns an IPv4 UDP socket and two threads while active:
//   - the receive thread opens datagrams (UdpReceiveHandler), feeds the video and audio frame
//     stores, asks for repairs and repair-status answers, sweeps expired frames and hands
//     completed frames out in order through the frame callbacks;
//   - the heartbeat thread seals a heartbeat every 50 ms, a receiver report every 20th, and
//     estimates the loss every 200 ms (udp_link_monitor.cpp).
// The channel negotiates nothing and never falls back: its owners read the link-health answers
// and decide.
//
// Locks (outermost first; no two of the inner ones are ever held together):
//   lifecycleMutex_  activation and teardown; joins the threads while held (they never take it)
//   stopThreadMutex_ the background stop thread object; released before lifecycleMutex_ is taken
//   socketMutex_     the socket handle, the device's address, every sendto
//   cryptoMutex_     the crypto session, session id and token, every seal
//   callbackMutex_   the four callbacks (copied under it, called outside it)
// Teardown wakes the receive thread through an eventfd in its poll set, joins both threads and
// only then closes the socket, so no thread ever waits on a closed or reused descriptor.
// Callbacks run on the receive thread; they must not deactivate their own channel.

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/framing.h"
#include "session/steady_clock.h"
#include "udp/udp_crypto.h"
#include "udp/udp_receive_handler.h"

namespace koc {

struct UdpLinkStatus {
    bool active = false;
    std::int64_t msSinceLastEcho = -1;
    std::int64_t msSinceLastAuthenticated = -1;
    std::uint64_t videoFramesDelivered = 0;
    std::uint32_t lastFinishedVideoFrameId = 0;
    std::uint64_t gapDrops = 0;
    std::uint64_t timeoutDrops = 0;
};

class UdpMediaChannel {
public:
    struct FrameRepairStatus {
        std::uint32_t requestId = 0;
        std::uint8_t state = 0;
        std::uint32_t frameId = 0;
        std::uint64_t pts = 0;
    };
    using FrameCallback = std::function<void(const session::BinaryFrame&)>;
    using RepairStatusCallback = std::function<void(const FrameRepairStatus&)>;
    using DropEventCallback = std::function<void(const udp::DropEventSummary&)>;

    // `clock` gives steady milliseconds to every time stamp, age and time-out of the channel
    // (both threads and the link-health reads), so it must be callable from any thread.
    using Clock = std::function<std::int64_t()>;
    explicit UdpMediaChannel(Clock clock = &session::steadyNowMs);
    ~UdpMediaChannel();
    UdpMediaChannel(const UdpMediaChannel&) = delete;
    UdpMediaChannel& operator=(const UdpMediaChannel&) = delete;

    // Any thread; replace the previous callback.
    void setVideoFrameCallback(FrameCallback cb);
    void setAudioFrameCallback(FrameCallback cb);
    void setFrameRepairStatusCallback(RepairStatusCallback cb);
    void setDropEventCallback(DropEventCallback cb);

    // Ends any earlier session, resolves host:port (IPv4), opens the socket and starts both
    // threads. False (with one log line) leaves the channel inactive.
    [[nodiscard]] bool activate(const std::string& host, std::uint16_t port, std::uint64_t sessionId,
                                const std::uint8_t token[32], const std::uint8_t salt[32], const std::uint8_t key[32],
                                bool audioRedundancy, bool frameRepair);
    // Stops the threads, closes the socket and forgets the session; returns when done.
    void deactivate();
    // The same on a background thread; the next activate/deactivate waits for it.
    void stopAsync();
    void joinAsyncStop();

    // Link health (udp_link_monitor.cpp). Any thread, lock-free.
    bool isLinkHealthy() const;
    std::int64_t msSinceLastEcho() const;
    UdpLinkStatus linkStatus() const;
    double lossRatio() const { return lossRatio_.load(std::memory_order_relaxed); }
    std::int32_t smoothedRttMs() const { return srttMs_.load(std::memory_order_relaxed); }

    // Cumulative counts since activation, for diagnostics and tests. Any thread.
    struct Counters {
        std::uint64_t videoFramesDelivered, audioFramesDelivered, audioRedRecovered;
        std::uint64_t decryptFailures, replayRejected, wrongSession, foreignSource;
        std::uint64_t timeoutDrops, gapDrops, markerDrops, evictDrops, integrityDrops, fecRecovered;
        std::uint64_t repairRequestsSent, statusAttempted, statusSent, statusSendFailed;
        std::uint64_t heartbeatsSent, echoesReceived, reportsSent;
        std::int32_t rttVarMs;
    };
    Counters counters() const;
    bool isActive() const { return active_.load(); }
    // The local port of the open socket, 0 when closed.
    std::uint16_t localPort() const;

private:
    struct Events;
    friend struct Events;
    // The link-health tests drive single echoes and loss evaluations without the threads.
    friend struct UdpLinkMonitorAccess;
    struct FileFrameEntry {
        std::uint32_t frameSize = 0;
        std::uint16_t pieceCount = 0;
        std::int64_t createdMs = 0, lastPieceMs = 0;
        std::vector<std::uint8_t> frame;
        std::vector<std::uint8_t> received;
        std::uint32_t piecesReceived = 0;
        std::uint64_t bytesReceived = 0;
    };

    void receiveLoop();
    void heartbeatLoop();
    void stop();
    void teardownLocked();
    void resetSessionState();
    void closeSocket();
    bool sendDatagram(const std::vector<std::uint8_t>& datagram);
    bool sealAndSend(udp::UdpPacketType type, const std::uint8_t* payload, std::size_t length, std::uint64_t sessionId);
    bool sendRepairStatusRequest(std::uint32_t requestId, std::uint32_t frameId);
    void pollRepairStatus(std::int64_t nowMs);
    void onRepairStatusReply(const udp::RepairStatusReply& reply, std::int64_t nowMs);
    void reportFrameDrops(const udp::DropEventSummary& summary);
    void deliverFrame(bool video, udp::CompletedFrame&& frame);
    void logIntervalStats(std::int64_t nowMs);
    void onHeartbeatEcho(std::uint64_t sentMs, std::int64_t nowMs);
    void evaluateLoss();
    void onFileFramePiece(const std::uint8_t* plaintext, std::size_t length, std::int64_t nowMs);
    void onFileFrameAck(const std::uint8_t* plaintext, std::size_t length);
    void sendFileFrameAck(std::uint64_t fileId, std::uint64_t offset, std::uint32_t frameSize, std::uint64_t sessionId);

    // Callbacks.
    std::mutex callbackMutex_;
    FrameCallback videoCallback_, audioCallback_;
    RepairStatusCallback repairStatusCallback_;
    DropEventCallback dropEventCallback_;
    std::mutex fileFrameCallbackMutex_;
    std::function<bool(std::vector<std::uint8_t>)> fileFrameCallback_;  // installed by nobody yet

    const Clock clock_;
    std::atomic<bool> active_{false}, running_{false};

    // Session, under cryptoMutex_.
    std::mutex cryptoMutex_;
    std::uint64_t sessionId_ = 0;
    udp::UdpToken token_{};
    std::unique_ptr<udp::UdpCryptoSession> crypto_;
    udp::UdpSendSequence sequence_;

    // Receive thread only (and resetSessionState while the threads are stopped).
    udp::UdpReceiveHandler handler_;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::int64_t>> pendingStatus_;  // request -> frame, deadline
    std::deque<std::int64_t> recentStatusSends_;
    std::uint32_t nextStatusRequestId_ = 1;
    std::map<std::pair<std::uint64_t, std::uint64_t>, FileFrameEntry> fileFrames_;

    // Socket, under socketMutex_.
    mutable std::mutex socketMutex_;
    int socket_ = -1;
    int wakeFd_ = -1;  // eventfd: teardown wakes the receive thread's poll
    sockaddr_in device_{};
    bool haveDevice_ = false;
    bool receiveBufferReported_ = false;  // the granted buffer is logged for the first socket only

    std::mutex lifecycleMutex_;
    std::thread receiveThread_, heartbeatThread_;
    std::mutex heartbeatWakeMutex_;
    std::condition_variable heartbeatWake_;  // teardown ends the 50 ms sleep at once
    std::mutex stopThreadMutex_;
    std::thread stopThread_;

    // File-frame acknowledgement wait.
    std::mutex ackMutex_;
    std::condition_variable ackCv_;
    bool ackWaiting_ = false, ackReceived_ = false;
    std::uint64_t ackFileId_ = 0, ackOffset_ = 0;
    std::uint32_t ackFrameSize_ = 0;

    std::atomic<bool> audioRedundancy_{false}, frameRepair_{false};
    std::atomic<std::int32_t> srttMs_{-1}, rttVarMs_{-1};
    std::atomic<std::uint64_t> timeoutDrops_{0}, gapDrops_{0}, markerDrops_{0}, evictDrops_{0}, integrityDrops_{0},
        fecRecovered_{0}, foreignSource_{0};
    std::atomic<std::uint64_t> repairRequestsSent_{0}, statusAttempted_{0}, statusSent_{0}, statusSendFailed_{0};
    std::atomic<std::uint32_t> lastFinishedVideoFrameId_{0};
    std::atomic<std::int64_t> lastEchoMs_{-1}, lastAuthenticatedMs_{-1}, activationMs_{0};
    std::atomic<std::uint64_t> heartbeatsSent_{0}, echoesReceived_{0}, reportsSent_{0};
    std::atomic<std::uint32_t> reportSeq_{0};
    std::atomic<double> lossRatio_{0};
    std::atomic<std::int32_t> highLossStreak_{0};

    // Heartbeat thread only.
    struct LossSlot {
        std::uint64_t heartbeats = 0, echoes = 0, delivered = 0, lost = 0;
    };
    std::array<LossSlot, 10> lossHistory_{};
    std::size_t lossIndex_ = 0;

    // Interval diagnostics, receive thread only.
    std::int64_t lastIntervalMs_ = 0;
    std::array<std::uint64_t, 24> intervalBase_{};
};

}  // namespace koc
