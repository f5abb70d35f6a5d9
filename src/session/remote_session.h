#pragma once
// The client's end of the control session with the device, over an ITransport that it does
// not own (the session transport switch in the program).
//
// Threads entering it: the transport's receive thread (data and state callbacks, message
// handling, frame delivery), the owner's connect and disconnect workers, the GUI thread
// (senders, snapshots), and the session's own ping, input-dispatch and clipboard-text
// threads. The owner's four callbacks run on the receive thread (synthetic messages also on
// the connect worker and the clipboard-text thread); they are copied under the session mutex
// and called with no lock held, so a callback may call any function of the session.
//
// Lock order: the session mutex is never held while taking the input send lock, the
// clipboard locks or calling into the transport (except isConnected). Destruction:
// disconnect, then the clipboard-text thread and the input dispatcher are stopped and joined;
// the transport must outlive the session.
//
// Liveness: the device answers every PING, so an authenticated session that receives no
// byte for kSilenceLimit has a device that stopped answering while its connection stayed
// open (frozen, or a link that stopped forwarding). The ping thread then ends the session as
// lost: the owner gets Lost as for a broken connection, and the transport is closed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "session/clip_text.h"
#include "session/framing.h"
#include "session/input_queue.h"
#include "session/secret.h"
#include "session/server_info.h"
#include "session/transport.h"
#include "session/version_gate.h"

namespace koc::session {

class RemoteSession {
public:
    using StateCallback = std::function<void(ConnState state, const std::string& text)>;
    using MessageCallback = std::function<void(const ProtocolMessage& message)>;
    using FrameCallback = std::function<void(const BinaryFrame& frame)>;

    static constexpr std::chrono::milliseconds kPingInterval{2000};
    // Several ping periods: a device that answers never stays silent this long.
    static constexpr std::chrono::milliseconds kSilenceLimit = 4 * kPingInterval;

    // Starts the input-dispatch and clipboard-text threads and installs the session's
    // callbacks on `transport`. Throws std::system_error when a thread cannot start.
    explicit RemoteSession(ITransport& transport);
    ~RemoteSession();
    RemoteSession(const RemoteSession&) = delete;
    RemoteSession& operator=(const RemoteSession&) = delete;

    // Connect worker. 0: AUTH sent and the ping runs (authentication completes later, on
    // AUTH_OK); the transport's non-zero result unchanged; -2: cancelled, no SERVER_INFO
    // within 5 s, the version gate refused the device, or no usable cross-network ticket.
    // disconnect() must have run since the previous connect.
    int connect(const std::string& host, std::uint16_t port);
    // Ends the connection and resets the session; blocks until the ping thread, the
    // transport's receive thread and an input write in progress have ended.
    void disconnect();

    void setOnStateChanged(StateCallback callback);
    void setOnMessage(MessageCallback callback);
    void setOnVideoFrame(FrameCallback callback);
    void setOnAudioFrame(FrameCallback callback);

    // Any thread. True only when the whole line was written.
    bool send(std::string_view type, std::string_view payload);
    bool sendIfAuthenticated(std::string_view type, std::string_view payload);
    // IDRREQ; nothing for requestId 0. True only when the line was written.
    bool requestKeyFrame(std::uint32_t requestId, std::int32_t stream);
    // UDP_ENABLE_REQ ("stream" only when not 0). True only when the line was written.
    bool sendUdpEnableRequest(std::int32_t probeRttMs, std::uint64_t attemptId, bool shortFecTail, bool fecBlocks,
                              bool audioRed, bool frameRepair, bool recoveryStatus, bool mediaCommit,
                              std::int32_t stream);

    // Input senders: never block on the network.
    void sendMouseMove(std::int32_t x, std::int32_t y, std::int32_t stream = 0);
    void sendMouseButton(std::int32_t x, std::int32_t y, std::int32_t button, bool down, std::int32_t stream = 0);
    void sendMouseWheel(std::int32_t x, std::int32_t y, std::int32_t deltaY, std::int32_t stream = 0);
    void sendKey(std::uint32_t keyCode, bool down);
    void sendText(std::string text);
    void enqueueInput(InputEvent event, bool lossy);

    // Outgoing clipboard text: replaces any text waiting; a transfer in flight is abandoned.
    // Returns the transfer's generation, echoed in its CLIPTEXT_RESULT.
    std::uint64_t postClipText(std::string text, std::string id);

    // Snapshots and settings for the owner.
    ServerInfo serverInfo() const;
    VersionGateResult gateResult() const;
    bool isAuthenticated() const { return authenticated_.load() && running_.load(); }
    // Whether the transport reports itself connected (the UDP path's signaling asks). Any thread.
    bool transportConnected() const { return transport_.isConnected(); }
    bool hevcActive() const { return hevcActive_.load(); }
    bool cursorStyleActive() const { return cursorStyleActive_.load(); }
    std::int32_t srttMs() const { return srttMs_.load(); }
    std::uint32_t clipTextLimit() const { return clipTextLimit_.load(); }
    std::uint64_t inputDropTotal() const { return inputDropTotal_.load(); }
    // Written by the connect worker before connect.
    void setPairingCode(std::string_view code) { pairingCode_ = code; }
    void setPreferHevc(bool on) { preferHevc_.store(on); }
    // The cross-network ticket (dormant in this version: nothing sets crossNetMode).
    void setCrossNetTicket(std::string_view sessionId, std::string_view sessionToken);
    void clearCrossNetTicket();
    // The owner's switch for clipboard text (clipboard sync setting). Switched off, it also
    // ends both directions at once: an outgoing transfer in flight stops with "unsupported" and
    // an incoming one is dropped and answered "unsupported". Any thread.
    void setClipTextReceiveEnabled(bool on);

    // The AUTH body for the current settings (exposed for the byte-exact wire tests).
    std::string authBody();

private:
    // remote_session.cpp
    template <typename Callback>
    void replaceCallback(Callback& slot, Callback callback);
    void onBytes(const std::uint8_t* bytes, std::size_t length);
    void onTransportState(ConnState state);
    void deliverMessage(const ProtocolMessage& message);
    void deliverSynthetic(std::string type, std::string body);
    void deliverFrame(const BinaryFrame& frame, bool video);
    void endAttemptLocked();
    void pingLoop();
    // Ping thread: the authenticated session heard nothing for `silentMs`.
    void endSilentConnection(std::int64_t silentMs);

    // remote_session_messages.cpp
    void handleMessage(ProtocolMessage&& message);
    void handleAuthOk(const ProtocolMessage& message);
    void handleClipTextBegin(const ProtocolMessage& message);
    void handleClipTextChunk(const ProtocolMessage& message);
    void handleClipTextEnd(const ProtocolMessage& message);
    void handleClipTextCancel(const ProtocolMessage& message);
    void handleClipTextAck(const ProtocolMessage& message);
    void handlePong(const ProtocolMessage& message);
    void handleDisplayChanged(const ProtocolMessage& message);
    bool acceptCursorStyle(const ProtocolMessage& message) const;
    void sendClipAckError(const std::string& id, const char* reason);

    // remote_session_input.cpp
    void inputDispatchLoop();
    void stopInputDispatch();

    // remote_session_clipboard.cpp
    void clipboardTextLoop();
    void runOutgoingClipText(const std::string& text, const std::string& id, std::uint64_t generation);
    void reportClipTextResult(const std::string& id, std::uint64_t generation, const char* state,
                              const std::string& reason);
    void runIncomingWatchdog();
    void stopClipboardThread();

    ITransport& transport_;
    StreamSplitter splitter_;  // receive thread only; disconnect resets it after the close
    SecretString pairingCode_;

    // Cross-network ticket; written by the connect worker and disconnect only.
    std::atomic<bool> crossNetMode_{false};
    bool hasTicket_ = false;
    bool ticketUsed_ = false;
    SecretString sessionId_;
    SecretString sessionToken_;

    std::atomic<bool> authenticated_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> pingRunning_{false};
    std::mutex pingMutex_;  // paces the ping thread only
    std::condition_variable pingWake_;
    std::atomic<std::int32_t> srttMs_{-1};
    // Steady-clock ms of the last bytes received; written by the receive thread (and by
    // connect), read by the ping thread.
    std::atomic<std::int64_t> lastReceiveMs_{0};
    std::atomic<bool> preferHevc_{false};
    std::atomic<bool> hevcActive_{false};
    std::atomic<bool> cursorStyleActive_{false};
    std::atomic<std::uint32_t> clipTextLimit_{0};
    std::atomic<bool> clipTextReceiveEnabled_{true};

    // Outgoing clipboard text.
    std::mutex clipLock_;  // guards the mailbox and the acknowledgement state
    std::condition_variable clipWake_;
    std::string clipText_;
    std::string clipId_;
    std::uint64_t clipPostedGeneration_ = 0;
    bool clipPending_ = false;
    bool clipStop_ = false;
    std::string outgoingClipId_;
    bool clipAckReady_ = false;
    bool clipAckApplied_ = false;
    std::string clipAckError_;
    std::atomic<std::uint64_t> clipGeneration_{1};
    // Incoming clipboard text.
    std::mutex incomingClipLock_;  // guards incoming_
    IncomingClipText incoming_;

    std::thread pingThread_;
    std::thread inputThread_;
    std::thread clipThread_;

    InputQueue inputQueue_;
    std::mutex inputSendLock_;  // guards inputSendBusy_, inputThreadExit_
    std::condition_variable inputSendIdle_;
    bool inputSendBusy_ = false;
    bool inputThreadExit_ = false;
    std::atomic<std::uint64_t> inputDropTotal_{0};

    mutable std::mutex mutex_;  // the session mutex: guards the fields below and the callbacks
    std::condition_variable changed_;
    bool serverInfoReceived_ = false;
    bool cancelled_ = false;
    bool authSent_ = false;
    VersionGateResult gateResult_;
    ServerInfo serverInfo_;
    StateCallback onStateChanged_;
    MessageCallback onMessage_;
    FrameCallback onVideoFrame_;
    FrameCallback onAudioFrame_;
};

}  // namespace koc::session
