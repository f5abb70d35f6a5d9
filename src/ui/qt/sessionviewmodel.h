#pragma once
// SessionViewModel: the one object through which the user interface drives a remote session.
//
// Thread affinity: the object lives on the GUI thread. Every property, invokable, setter and
// signal is used on the GUI thread only. Worker threads (connect, disconnect), the session's
// receive thread and the decode worker reach it only through queued invocations that carry
// the connect generation of the work they belong to; the GUI side drops a result while the
// controller is being destroyed or when that generation is no longer current. The few fields
// other threads read directly are atomics and say so.
//
// It is a facade: it keeps the QML interface and the connection's life (connect, disconnect,
// the shutdown order, message dispatch) and holds one class per feature (src/controller/*),
// each with its own state and contract, over the one ControllerContext they share. A property
// of a feature is a one-line forwarder here; a feature's signal is connected to the facade's
// own of the same name. The facade's own parts are implemented over the sessionviewmodel_*.cpp
// files of this folder. The meta-object order of properties, signals and invokables is part of
// the QML interface: append nothing in the middle.

#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "controller/context/controller_context.h"
#include "dualscreen/dual_stream_channel.h"
#include "files/file_timeouts.h"
#include "platform/file_mount.h"
#include "session/server_info.h"
#include "session/transport.h"

class QQuickWindow;
class RemoteFrameProvider;
class SessionViewModel;
class SessionViewModelDualHost;

namespace koc {
namespace controller {
class AudioFeature;
class ClipboardTextFeature;
class CrossNetworkFeature;
class DisplaysFeature;
class DualScreenFeature;
class FileTransfers;
class InputFeature;
class PasteFeature;
class PresentationFeature;
class ReceiveFeature;
class SessionControlsFeature;
class StatisticsFeature;
}  // namespace controller
namespace crossnet {
class SessionTransport;
}
namespace session {
class RemoteSession;
struct ProtocolMessage;
}  // namespace session
}  // namespace koc

// What the receive thread posts to the GUI thread for every control message.
struct ControlMessageEvent {
    QString type;
    koc::session::ServerInfo serverInfo;  // the session's copy when the message arrived
    QByteArray payload;                   // the JSON body as received
    bool codecSwitched = false;           // this message switched the codec on the receive thread
    std::uint64_t generation = 0;         // connect generation it belongs to
};

// The version of the controller's native interface; part of the layout token.
inline constexpr std::uint64_t kSessionViewModelInterfaceVersion = 8;

// Creates the controller, or returns null (after logging both tokens) when the caller was built
// against a different layout. The provider is not owned and must outlive the controller.
std::unique_ptr<SessionViewModel> createSessionViewModel(RemoteFrameProvider* provider,
                                                         std::uint64_t layoutToken);

class SessionViewModel : public QObject {
    Q_OBJECT

    // Connection form and state.
    Q_PROPERTY(QString host READ host WRITE setHost NOTIFY hostChanged)
    Q_PROPERTY(QString port READ port WRITE setPort NOTIFY portChanged)
    Q_PROPERTY(QString pairingCode READ pairingCode WRITE setPairingCode NOTIFY pairingCodeChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(bool connectionFailed READ connectionFailed NOTIFY statusTextChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool disconnecting READ disconnecting NOTIFY disconnectingChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(bool authenticated READ authenticated NOTIFY authenticatedChanged)

    // Device facts and version notice.
    Q_PROPERTY(Qt::CursorShape remoteCursorShape READ remoteCursorShape NOTIFY remoteCursorShapeChanged)
    Q_PROPERTY(QString serverName READ serverName NOTIFY serverInfoChanged)
    Q_PROPERTY(QString clientVersion READ clientVersion CONSTANT)
    Q_PROPERTY(QString serverVersion READ serverVersion NOTIFY serverInfoChanged)
    Q_PROPERTY(QString minimumClientVersion READ minimumClientVersion NOTIFY serverInfoChanged)
    Q_PROPERTY(QString recommendedClientVersion READ recommendedClientVersion NOTIFY serverInfoChanged)
    Q_PROPERTY(QString minimumServerVersion READ minimumServerVersion CONSTANT)
    Q_PROPERTY(QString recommendedServerVersion READ recommendedServerVersion CONSTANT)
    Q_PROPERTY(bool versionNoticeVisible READ versionNoticeVisible NOTIFY versionNoticeChanged)
    Q_PROPERTY(QString versionNoticeKind READ versionNoticeKind NOTIFY versionNoticeChanged)
    Q_PROPERTY(QString versionNoticeReason READ versionNoticeReason NOTIFY versionNoticeChanged)
    Q_PROPERTY(int screenWidth READ screenWidth NOTIFY serverInfoChanged)
    Q_PROPERTY(int screenHeight READ screenHeight NOTIFY serverInfoChanged)
    Q_PROPERTY(bool emulator READ emulator NOTIFY serverInfoChanged)

    // Remote displays, local screens and the second display.
    Q_PROPERTY(QVariantList displays READ displays NOTIFY displaysChanged)
    Q_PROPERTY(QString currentDisplayName READ currentDisplayName NOTIFY displaysChanged)
    Q_PROPERTY(qulonglong currentDisplayId READ currentDisplayId NOTIFY displaysChanged)
    Q_PROPERTY(bool displaySelectionAvailable READ displaySelectionAvailable NOTIFY displaysChanged)
    Q_PROPERTY(bool displaySwitching READ displaySwitching NOTIFY displaysChanged)
    Q_PROPERTY(QString displayNotice READ displayNotice NOTIFY displaysChanged)
    Q_PROPERTY(QVariantList localDisplays READ localDisplays CONSTANT)
    Q_PROPERTY(QString dualPrimaryLocalDisplayId READ dualPrimaryLocalDisplayId NOTIFY dualDisplayMappingChanged)
    Q_PROPERTY(QString dualSecondaryLocalDisplayId READ dualSecondaryLocalDisplayId NOTIFY dualDisplayMappingChanged)
    Q_PROPERTY(bool dualScreenEnabled READ dualScreenEnabled WRITE setDualScreenEnabled NOTIFY dualScreenEnabledChanged)
    Q_PROPERTY(bool dualScreenActive READ dualScreenActive NOTIFY dualScreenChanged)
    Q_PROPERTY(QString dualScreenNotice READ dualScreenNotice NOTIFY dualScreenNoticeChanged)
    Q_PROPERTY(int dualScreenWidth READ dualScreenWidth NOTIFY dualScreenChanged)
    Q_PROPERTY(int dualScreenHeight READ dualScreenHeight NOTIFY dualScreenChanged)
    Q_PROPERTY(bool dualScreenPictureReady READ dualScreenPictureReady NOTIFY dualScreenChanged)

    // Media and statistics.
    Q_PROPERTY(bool audioSupported READ audioSupported NOTIFY serverInfoChanged)
    Q_PROPERTY(bool audioOn READ audioOn NOTIFY statsChanged)
    Q_PROPERTY(bool muted READ muted WRITE setMuted NOTIFY mutedChanged)
    Q_PROPERTY(int avDriftMs READ avDriftMs NOTIFY statsChanged)
    Q_PROPERTY(bool avDriftValid READ avDriftValid NOTIFY statsChanged)
    Q_PROPERTY(bool frameInfoReady READ frameInfoReady NOTIFY frameInfoChanged)
    Q_PROPERTY(int frameWidth READ frameWidth NOTIFY frameInfoChanged)
    Q_PROPERTY(int frameHeight READ frameHeight NOTIFY frameInfoChanged)
    Q_PROPERTY(int frameSize READ frameSize NOTIFY frameInfoChanged)
    Q_PROPERTY(bool videoFrameReady READ videoFrameReady NOTIFY videoFrameReadyChanged)
    Q_PROPERTY(QString frameSource READ frameSource NOTIFY frameChanged)
    Q_PROPERTY(QImage currentImage READ currentImage NOTIFY frameChanged)
    Q_PROPERTY(int fps READ fps NOTIFY statsChanged)
    Q_PROPERTY(int rttMs READ rttMs NOTIFY statsChanged)
    Q_PROPERTY(QString mediaChannel READ mediaChannel NOTIFY statsChanged)
    Q_PROPERTY(QString negotiatedCodec READ negotiatedCodec NOTIFY statsChanged)
    Q_PROPERTY(int udpLoss READ udpLoss NOTIFY statsChanged)
    Q_PROPERTY(int udpRtt READ udpRtt NOTIFY statsChanged)
    Q_PROPERTY(bool videoStalled READ videoStalled NOTIFY statsChanged)

    // Session controls and file transfers.
    Q_PROPERTY(QString screenShareStatus READ screenShareStatus NOTIFY screenShareChanged)
    Q_PROPERTY(bool screenShareRetryVisible READ screenShareRetryVisible NOTIFY screenShareChanged)
    Q_PROPERTY(bool screenShareRetryBusy READ screenShareRetryBusy NOTIFY screenShareChanged)
    Q_PROPERTY(bool clipboardSync READ clipboardSync WRITE setClipboardSync NOTIFY clipboardSyncChanged)
    Q_PROPERTY(bool privacyShieldSupported READ privacyShieldSupported NOTIFY privacyShieldChanged)
    Q_PROPERTY(bool privacyShieldOn READ privacyShieldOn NOTIFY privacyShieldChanged)
    Q_PROPERTY(int pendingFileCount READ pendingFileCount NOTIFY pendingFileCountChanged)
    Q_PROPERTY(int pendingPasteItemCount READ pendingPasteItemCount NOTIFY pendingFileCountChanged)
    Q_PROPERTY(int filePastePhase READ filePastePhase NOTIFY filePastePhaseChanged)
    Q_PROPERTY(QString filePasteMessage READ filePasteMessage NOTIFY filePasteMessageChanged)
    Q_PROPERTY(QStringList fileHintArgs READ fileHintArgs NOTIFY fileHintArgsChanged)
    Q_PROPERTY(bool receiveTargetBusy READ receiveTargetBusy NOTIFY receiveTargetBusyChanged)
    Q_PROPERTY(int filePasteProgress READ filePasteProgress NOTIFY filePasteProgressChanged)
    Q_PROPERTY(int receivePhase READ receivePhase NOTIFY receivePhaseChanged)
    Q_PROPERTY(int receiveCount READ receiveCount NOTIFY receiveCountChanged)
    Q_PROPERTY(int receiveProgress READ receiveProgress NOTIFY receiveProgressChanged)
    Q_PROPERTY(QString receiveMessage READ receiveMessage NOTIFY receivePhaseChanged)
    Q_PROPERTY(QVariantList fileTransferTasks READ fileTransferTasks NOTIFY fileTransferTasksChanged)
    Q_PROPERTY(int pendingOfferCount READ pendingOfferCount NOTIFY pendingOfferChanged)
    Q_PROPERTY(qlonglong pendingOfferBytes READ pendingOfferBytes NOTIFY pendingOfferChanged)
    Q_PROPERTY(QString pendingOfferHint READ pendingOfferHint NOTIFY pendingOfferChanged)

    // Codec preference and the cross-network mode (dormant in this version).
    Q_PROPERTY(bool preferHevc READ preferHevc WRITE setPreferHevc NOTIFY preferHevcChanged)
    Q_PROPERTY(bool crossNetworkMode READ crossNetworkMode WRITE setCrossNetworkMode NOTIFY crossNetworkChanged)
    Q_PROPERTY(QString backendMode READ backendMode WRITE setBackendMode NOTIFY crossNetworkChanged)
    Q_PROPERTY(QString coordinatorUrl READ coordinatorUrl WRITE setCoordinatorUrl NOTIFY crossNetworkChanged)
    Q_PROPERTY(bool coordinatorUrlChangeAllowed READ coordinatorUrlChangeAllowed NOTIFY crossNetworkChanged)
    Q_PROPERTY(QString accountStatus READ accountStatus NOTIFY crossNetworkChanged)
    Q_PROPERTY(QString accountDisplayName READ accountDisplayName NOTIFY crossNetworkChanged)
    Q_PROPERTY(QImage accountQrImage READ accountQrImage NOTIFY crossNetworkChanged)
    Q_PROPERTY(QString accountQrDataUrl READ accountQrDataUrl NOTIFY crossNetworkChanged)
    Q_PROPERTY(QString accountQrUrl READ accountQrUrl NOTIFY crossNetworkChanged)
    Q_PROPERTY(bool accountAuthenticated READ accountAuthenticated NOTIFY crossNetworkChanged)
    Q_PROPERTY(QVariantList accountDevices READ accountDevices NOTIFY crossNetworkChanged)
    Q_PROPERTY(QString crossNetworkConnectionStatus READ crossNetworkConnectionStatus NOTIFY crossNetworkChanged)
    Q_PROPERTY(bool crossNetworkFileTransferSupported READ crossNetworkFileTransferSupported CONSTANT)

public:
    // Only createSessionViewModel can make one of these, so only it can run the constructor.
    class AbiConstructionToken {
        AbiConstructionToken() = default;
        friend std::unique_ptr<SessionViewModel> createSessionViewModel(RemoteFrameProvider*,
                                                                        std::uint64_t);
    };

    SessionViewModel(RemoteFrameProvider* provider, QObject* parent, AbiConstructionToken);
    ~SessionViewModel() override;

    // The factory allocates the object zero-filled before the constructor runs.
    static void* operator new(std::size_t size);
    static void operator delete(void* p) noexcept;

    // --- property getters (GUI thread) ---
    QString host() const { return m_host; }
    QString port() const { return m_port; }
    QString pairingCode() const { return m_pairingCode; }
    QString statusText() const { return m_statusText; }
    bool connectionFailed() const { return m_connectionFailed; }
    bool busy() const { return m_busy; }
    bool disconnecting() const { return m_disconnecting; }
    bool connected() const { return m_ctx.connected.load(); }
    bool authenticated() const { return m_ctx.authenticated.load(); }
    Qt::CursorShape remoteCursorShape() const;
    QString serverName() const { return m_serverName; }
    QString clientVersion() const;
    QString serverVersion() const { return m_serverVersion; }
    QString minimumClientVersion() const { return m_minimumClientVersion; }
    QString recommendedClientVersion() const { return m_recommendedClientVersion; }
    QString minimumServerVersion() const;
    QString recommendedServerVersion() const;
    bool versionNoticeVisible() const { return m_versionNoticeVisible; }
    QString versionNoticeKind() const { return m_versionNoticeKind; }
    QString versionNoticeReason() const { return m_versionNoticeReason; }
    int screenWidth() const { return m_screenWidth; }
    int screenHeight() const { return m_screenHeight; }
    bool emulator() const { return m_emulator; }
    QVariantList displays() const;
    QString currentDisplayName() const;
    qulonglong currentDisplayId() const;
    bool displaySelectionAvailable() const;
    bool displaySwitching() const;
    QString displayNotice() const;
    QVariantList localDisplays() const;
    QString dualPrimaryLocalDisplayId() const;
    QString dualSecondaryLocalDisplayId() const;
    bool dualScreenEnabled() const;
    bool dualScreenActive() const;
    // The window the dual-screen QML registered through attachDualScreenWindow; null once it
    // is destroyed. GUI thread.
    QQuickWindow* dualScreenWindow() const;
    QString dualScreenNotice() const;
    int dualScreenWidth() const;
    int dualScreenHeight() const;
    bool dualScreenPictureReady() const;
    bool audioSupported() const;
    bool audioOn() const;
    bool muted() const;
    int avDriftMs() const;
    bool avDriftValid() const;
    bool frameInfoReady() const;
    int frameWidth() const;
    int frameHeight() const;
    int frameSize() const;
    bool videoFrameReady() const;
    QString frameSource() const;
    QImage currentImage() const;
    int fps() const;
    int rttMs() const;
    QString mediaChannel() const;
    QString negotiatedCodec() const;
    int udpLoss() const;
    int udpRtt() const;
    bool videoStalled() const;
    QString screenShareStatus() const;
    bool screenShareRetryVisible() const;
    bool screenShareRetryBusy() const;
    bool clipboardSync() const;
    bool privacyShieldSupported() const;
    bool privacyShieldOn() const;
    int pendingFileCount() const;
    int pendingPasteItemCount() const;
    int filePastePhase() const;
    QString filePasteMessage() const;
    QStringList fileHintArgs() const;
    bool receiveTargetBusy() const;
    int filePasteProgress() const;
    int receivePhase() const;
    int receiveCount() const;
    int receiveProgress() const;
    QString receiveMessage() const;
    QVariantList fileTransferTasks() const;
    int pendingOfferCount() const;
    qlonglong pendingOfferBytes() const;
    QString pendingOfferHint() const;
    bool preferHevc() const { return m_preferHevc; }
    bool crossNetworkMode() const;
    QString backendMode() const;
    QString coordinatorUrl() const;
    bool coordinatorUrlChangeAllowed() const;
    QString accountStatus() const;
    QString accountDisplayName() const;
    QImage accountQrImage() const;
    QString accountQrDataUrl() const;
    QString accountQrUrl() const;
    bool accountAuthenticated() const;
    QVariantList accountDevices() const;
    QString crossNetworkConnectionStatus() const;
    bool crossNetworkFileTransferSupported() const;

    // Every wait of file transfer; tests shorten them. GUI thread, before a transfer starts.
    void setFileTimeouts(const koc::FileTimeouts& timeouts);
    // Where offered files are served from the file mount; tests point it at their own folder
    // or at no device (the pull-first path). GUI thread, before the first offer.
    void setFileMountOptions(const koc::platform::FileMount::Options& options);

    // --- property setters (GUI thread; each does nothing when the value is unchanged) ---
    void setHost(const QString& value);
    void setPort(const QString& value);
    void setPairingCode(const QString& value);
    void setDualScreenEnabled(bool value);
    void setMuted(bool value);
    void setClipboardSync(bool value);
    void setPreferHevc(bool value);
    void setCrossNetworkMode(bool value);
    void setBackendMode(const QString& value);
    void setCoordinatorUrl(const QString& value);

    // --- invokables, in meta-object order (GUI thread) ---
    Q_INVOKABLE void dismissVersionNotice();
    Q_INVOKABLE void selectDisplay(qulonglong id);
    Q_INVOKABLE void setDualPrimaryLocalDisplay(const QString& id);
    Q_INVOKABLE void setDualSecondaryLocalDisplay(const QString& id);
    Q_INVOKABLE void dismissDisplayNotice();
    Q_INVOKABLE void attachDualScreenWindow(QObject* window);
    Q_INVOKABLE void attachDualScreenSurface(QObject* item);
    Q_INVOKABLE void requestDualScreenExit();
    Q_INVOKABLE void togglePrimaryWindowFullscreen();
    Q_INVOKABLE void dismissDualScreenNotice();
    Q_INVOKABLE void sendDualMouseMove(int x, int y);
    Q_INVOKABLE void sendDualMouseButton(int x, int y, int button, bool down);
    Q_INVOKABLE void sendDualMouseWheel(int x, int y, int deltaY);
    Q_INVOKABLE void loginKavoroAccount();
    Q_INVOKABLE void cancelKavoroLogin();
    Q_INVOKABLE void logoutKavoroAccount();
    Q_INVOKABLE void requestCrossNetworkConnection(const QString& targetDeviceId);
    Q_INVOKABLE void connectToServer();
    Q_INVOKABLE void disconnectFromServer();
    Q_INVOKABLE void disconnectFromServerAsync();
    Q_INVOKABLE void requestScreenShareRetry();
    Q_INVOKABLE void setRemoteCursorAreaActive(bool active);
    Q_INVOKABLE void resetRemoteCursorStyle();
    Q_INVOKABLE void sendMouseMove(int x, int y);
    Q_INVOKABLE void sendMouseButton(int x, int y, int button, bool down);
    Q_INVOKABLE void sendMouseWheel(int x, int y, int deltaY);
    Q_INVOKABLE void sendKey(int keyCode, bool down);
    Q_INVOKABLE void sendKeyEvent(int qtKey, bool down, const QString& text, int modifiers);
    Q_INVOKABLE void setVideoSurface(QObject* item);
    Q_INVOKABLE void cancelPendingFilePaste();
    Q_INVOKABLE void cancelFilePaste();
    Q_INVOKABLE void dismissManualPasteHint();
    Q_INVOKABLE void changeReceiveTarget();
    Q_INVOKABLE void ignorePendingOffer();
    Q_INVOKABLE void toggleMute();
    Q_INVOKABLE void togglePrivacyShield();
    Q_INVOKABLE void requestPrivacyShieldOff();
    Q_INVOKABLE void installAutotestSendObserver();
    Q_INVOKABLE void sendUdpTune(int fecPercent, int ackIntervalMs);

    // --- helpers shared by the controller's parts (GUI thread) ---
    void setStatusText(const QString& text, bool busy);
    void setFailed(const QString& text);
    void setVersionNotice(const QString& kind, const QString& reason);
    void handleAuthFailure(int code, const QString& reason);

    // The connect generation: advanced by every attempt that passes validation, every
    // disconnect and every lost connection. Any thread may read it.
    std::uint64_t connectGeneration() const { return m_ctx.connectGeneration.load(); }

    // The dual screen's UDP channel for stream 1 (default: the platform's UDP media channel)
    // and its clock for the stage deadlines and the watchdog (default: the steady clock). For
    // tests and other transports; set them before a second display starts. GUI thread.
    void setDualChannelFactory(koc::dualscreen::DualChannelFactory factory);
    void setDualScreenClock(std::function<std::int64_t()> clock);

signals:
    void hostChanged();
    void portChanged();
    void pairingCodeChanged();
    void statusTextChanged();
    void busyChanged();
    void disconnectingChanged();
    void connectedChanged();
    void authenticatedChanged();
    void remoteCursorShapeChanged();
    void serverInfoChanged();
    void versionNoticeChanged();
    void frameInfoChanged();
    void frameChanged();
    void videoFrameReadyChanged();
    void statsChanged();
    void clipboardSyncChanged();
    void privacyShieldChanged();
    void pendingFileCountChanged();
    void filePastePhaseChanged();
    void filePasteMessageChanged();
    void fileHintArgsChanged();
    void filePasteProgressChanged();
    void receiveTargetBusyChanged();
    void receivePhaseChanged();
    void receiveCountChanged();
    void receiveProgressChanged();
    void fileTransferTasksChanged();
    void pendingOfferChanged();
    void preferHevcChanged();
    void mutedChanged();
    void crossNetworkChanged();
    void screenShareChanged();
    void displaysChanged();
    void dualDisplayMappingChanged();
    void dualScreenChanged();
    void dualScreenNoticeChanged();
    void dualScreenEnabledChanged();

private:
    friend class SessionViewModelDualHost;

    // The argument record of one connect worker, owned by it.
    struct ConnectJob {
        std::string host;         // trimmed, UTF-8
        std::uint16_t port = 0;
        std::string pairingCode;  // trimmed; wiped when the worker ends
        std::uint64_t generation = 0;
        std::thread previousAttempt;  // a superseded attempt still running, joined first
        std::shared_ptr<std::atomic<bool>> done;  // set when this worker ends
    };

    // Construction and the receive-thread forwarders (sessionviewmodel_wiring.cpp).
    void buildMachinery(RemoteFrameProvider* provider);
    // The pairing code of the connection, from which the UDP keys are derived. Any thread.
    void setUdpSecret(std::string_view code);
    std::string udpSecret() const;
    void forwardConnState(koc::ConnState state, const std::string& text);
    void forwardControlMessage(const koc::session::ProtocolMessage& message);

    // Connection lifecycle (sessionviewmodel_lifecycle.cpp).
    bool prepareDirectTransport();
    void connectWorker(ConnectJob job);
    void disconnectSession();
    void joinConnectThread();
    void connectResultSlot(std::uint64_t generation, const QString& text);
    void onConnStateSlot(koc::ConnState state, const QString& text, std::uint64_t generation);
    // The paste and receive workers of the connection being ended: beginDisconnect takes them
    // from their members on the GUI thread, so that only performDisconnect joins them (the
    // GUI thread reaps those members meanwhile, as their workers' results come in).
    struct FileWorkers {
        std::thread paste;
        std::thread receive;
        std::thread receiveTarget;
    };
    std::uint64_t beginDisconnect(FileWorkers& taken);
    void performDisconnect(FileWorkers workers);
    void finishDisconnect(std::uint64_t generation);

    // Control-message dispatch (sessionviewmodel_dispatch.cpp).
    void handleControlMessage(const ControlMessageEvent& event);
    void onServerInfo(const koc::session::ServerInfo& info);
    void onAuthOk();

    // A change of the system clipboard: the file features' part, then the clipboard text's
    // (sessionviewmodel_clipboard.cpp).
    void onLocalClipboardChanged();

    // File transfers (sessionviewmodel_files.cpp).
    void resetFileTransferState();
    // The file features' shared state, with its signal wired (sessionviewmodel_transfers.cpp).
    void buildFileTransfers();
    // The local paste's view of the facade and the transfers it shares (sessionviewmodel_paste.cpp).
    void buildPasteFeature();
    // Each builds its feature and connects the feature's signals to this object's own.
    void buildCrossNetworkFeature();
    void buildDisplaysFeature();
    void buildControlsFeature();
    // The receive of the device's offers, wired to the facade (sessionviewmodel_receive.cpp).
    void buildReceiveFeature();
    // The connection form's last values and the codec preference, from the settings.
    void readSettings();

    // What the features share; built first and destroyed last of the members.
    koc::controller::ControllerContext m_ctx{this};
    // The features, built first in the constructor and destroyed after everything else.
    std::unique_ptr<koc::controller::CrossNetworkFeature> m_crossnet;
    // The second display, and the adapter over the facade's own members that answers what it
    // asks; declared first, the adapter outlives it.
    std::unique_ptr<SessionViewModelDualHost> m_dualHost;
    std::unique_ptr<koc::controller::DualScreenFeature> m_dual;
    std::unique_ptr<koc::controller::DisplaysFeature> m_displays;
    std::unique_ptr<koc::controller::SessionControlsFeature> m_controls;
    // What the two file features share: the transfer in progress, the task list, the file
    // credentials and connections; destroyed after both features and every file worker.
    std::unique_ptr<koc::controller::FileTransfers> m_transfers;

    // Connection form.
    QString m_host = QStringLiteral("127.0.0.1");
    QString m_port = QStringLiteral("8888");
    QString m_pairingCode;

    // Connection status.
    QString m_statusText = QStringLiteral("Ready to connect");
    bool m_connectionFailed = false;
    bool m_busy = false;

    // Device facts.
    QString m_serverName = QStringLiteral("Remote device");
    QString m_serverVersion = QStringLiteral("Unknown");
    QString m_minimumClientVersion = QStringLiteral("Unknown");
    QString m_recommendedClientVersion = QStringLiteral("Unknown");
    QString m_versionNoticeKind;
    QString m_versionNoticeReason;
    bool m_versionNoticeVisible = false;
    int m_screenWidth = 1920;
    int m_screenHeight = 1080;
    bool m_emulator = false;

    // Codec preference.
    bool m_preferHevc = false;

    // Teardown.
    bool m_disconnecting = false;
    // The generation that the disconnect in progress ended, 0 when none: the device's own
    // SESSION_ENDED of that connection still tells the user why it ended. GUI thread only.
    std::uint64_t m_disconnectingGeneration = 0;

    // The local paste to the device; built after the transfer state (m_transfers), which it
    // borrows, and destroyed before it.
    std::unique_ptr<koc::controller::PasteFeature> m_paste;
    // The receive of the device's offers; built after the paste, whose interface it uses, and
    // destroyed before it.
    std::unique_ptr<koc::controller::ReceiveFeature> m_receive;
    // The clipboard text and the input, built after the paste, whose interface they are
    // handed, and destroyed before it.
    std::unique_ptr<koc::controller::ClipboardTextFeature> m_clipboardText;
    std::unique_ptr<koc::controller::InputFeature> m_input;

    // The connection's endpoint, also the UDP endpoint.
    QByteArray m_connectedHost;
    std::atomic<std::uint16_t> m_connectedPort{0};
    // The generation of the attempt that owns the session's connection; the forwarders stamp
    // their posts with it.
    std::atomic<std::uint64_t> m_sessionGeneration{1};

    // Workers. m_connectThreadMutex guards m_connectThread, which the GUI thread, the
    // disconnect worker and the destructor join or replace; m_sessionDisconnectMutex
    // serialises RemoteSession::disconnect calls of the workers.
    std::mutex m_connectThreadMutex;
    std::thread m_connectThread;
    // Set by the worker of m_connectThread as its last act; each worker has its own, so a
    // superseded attempt finishing does not mark its successor done.
    std::shared_ptr<std::atomic<bool>> m_connectWorkerDone;
    std::mutex m_sessionDisconnectMutex;
    std::thread m_disconnectThread;

    // The session's sound: its worker, player, device monitor, A/V gate and mute. Built
    // first in the constructor; started in buildMachinery and stopped by the destructor.
    std::unique_ptr<koc::controller::AudioFeature> m_audio;

    // Owned machinery, destroyed in reverse order: the features below before the session,
    // the session before its transport.
    std::unique_ptr<koc::crossnet::SessionTransport> m_transport;
    std::unique_ptr<koc::session::RemoteSession> m_session;
    // The picture and its pipeline; the statistics and the UDP path, which read it.
    std::unique_ptr<koc::controller::PresentationFeature> m_presentation;
    std::unique_ptr<koc::controller::StatisticsFeature> m_stats;
    // The pairing code the current connection used, from which the UDP key is derived: taken
    // in connectToServer, wiped when the connection ends; the editable property is never read.
    mutable std::mutex m_udpSecretMutex;  // guards m_udpSecret
    std::string m_udpSecret;
};

// The token a caller passes to createSessionViewModel: the controller's object size as the
// caller's build lays it out, shifted left by 32 bits, OR the interface version. Inline so that
// it is evaluated in the caller's build; the factory compares it with its own.
inline std::uint64_t sessionViewModelLayoutToken() {
    return (static_cast<std::uint64_t>(sizeof(SessionViewModel)) << 32) |
           kSessionViewModelInterfaceVersion;
}
