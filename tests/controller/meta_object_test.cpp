// The controller's QML interface: the UI binds to these names, types and signals, and the
// meta-object order is part of the interface.
#include "controller_fixture.h"

#include <QMetaMethod>
#include <QMetaProperty>

namespace {

// Pins down the interface that SessionViewModel offers to QML. Three tables list its properties,
// signals and invokable methods in the order expected, and two tests walk the class's own entries
// in the Qt meta-object and compare them one by one. The counts are compared first, so a member
// added or removed stops the test before the rows are read out of step. An intended change to the
// interface needs the same change at the same place in these tables.
struct PropertyRow {
    const char* name;
    const char* type;
    const char* notify;  // nullptr: constant
    bool writable;
};

// QML reads a bound property again when its notify signal arrives, so properties sharing a signal
// depend on it being emitted for each of them. A change of connectionFailed has to come with
// statusTextChanged, one of receiveMessage with receivePhaseChanged, and one of
// pendingPasteItemCount with pendingFileCountChanged.
constexpr PropertyRow kProperties[] = {
    {"host", "QString", "hostChanged", true},
    {"port", "QString", "portChanged", true},
    {"pairingCode", "QString", "pairingCodeChanged", true},
    {"statusText", "QString", "statusTextChanged", false},
    {"connectionFailed", "bool", "statusTextChanged", false},
    {"busy", "bool", "busyChanged", false},
    {"disconnecting", "bool", "disconnectingChanged", false},
    {"connected", "bool", "connectedChanged", false},
    {"authenticated", "bool", "authenticatedChanged", false},
    {"remoteCursorShape", "Qt::CursorShape", "remoteCursorShapeChanged", false},
    {"serverName", "QString", "serverInfoChanged", false},
    {"clientVersion", "QString", nullptr, false},
    {"serverVersion", "QString", "serverInfoChanged", false},
    {"minimumClientVersion", "QString", "serverInfoChanged", false},
    {"recommendedClientVersion", "QString", "serverInfoChanged", false},
    {"minimumServerVersion", "QString", nullptr, false},
    {"recommendedServerVersion", "QString", nullptr, false},
    {"versionNoticeVisible", "bool", "versionNoticeChanged", false},
    {"versionNoticeKind", "QString", "versionNoticeChanged", false},
    {"versionNoticeReason", "QString", "versionNoticeChanged", false},
    {"screenWidth", "int", "serverInfoChanged", false},
    {"screenHeight", "int", "serverInfoChanged", false},
    {"emulator", "bool", "serverInfoChanged", false},
    {"displays", "QVariantList", "displaysChanged", false},
    {"currentDisplayName", "QString", "displaysChanged", false},
    {"currentDisplayId", "qulonglong", "displaysChanged", false},
    {"displaySelectionAvailable", "bool", "displaysChanged", false},
    {"displaySwitching", "bool", "displaysChanged", false},
    {"displayNotice", "QString", "displaysChanged", false},
    {"localDisplays", "QVariantList", nullptr, false},
    {"dualPrimaryLocalDisplayId", "QString", "dualDisplayMappingChanged", false},
    {"dualSecondaryLocalDisplayId", "QString", "dualDisplayMappingChanged", false},
    {"dualScreenEnabled", "bool", "dualScreenEnabledChanged", true},
    {"dualScreenActive", "bool", "dualScreenChanged", false},
    {"dualScreenNotice", "QString", "dualScreenNoticeChanged", false},
    {"dualScreenWidth", "int", "dualScreenChanged", false},
    {"dualScreenHeight", "int", "dualScreenChanged", false},
    {"dualScreenPictureReady", "bool", "dualScreenChanged", false},
    {"audioSupported", "bool", "serverInfoChanged", false},
    {"audioOn", "bool", "statsChanged", false},
    {"muted", "bool", "mutedChanged", true},
    {"avDriftMs", "int", "statsChanged", false},
    {"avDriftValid", "bool", "statsChanged", false},
    {"frameInfoReady", "bool", "frameInfoChanged", false},
    {"frameWidth", "int", "frameInfoChanged", false},
    {"frameHeight", "int", "frameInfoChanged", false},
    {"frameSize", "int", "frameInfoChanged", false},
    {"videoFrameReady", "bool", "videoFrameReadyChanged", false},
    {"frameSource", "QString", "frameChanged", false},
    {"currentImage", "QImage", "frameChanged", false},
    {"fps", "int", "statsChanged", false},
    {"rttMs", "int", "statsChanged", false},
    {"mediaChannel", "QString", "statsChanged", false},
    {"negotiatedCodec", "QString", "statsChanged", false},
    {"udpLoss", "int", "statsChanged", false},
    {"udpRtt", "int", "statsChanged", false},
    {"videoStalled", "bool", "statsChanged", false},
    {"screenShareStatus", "QString", "screenShareChanged", false},
    {"screenShareRetryVisible", "bool", "screenShareChanged", false},
    {"screenShareRetryBusy", "bool", "screenShareChanged", false},
    {"clipboardSync", "bool", "clipboardSyncChanged", true},
    {"privacyShieldSupported", "bool", "privacyShieldChanged", false},
    {"privacyShieldOn", "bool", "privacyShieldChanged", false},
    {"pendingFileCount", "int", "pendingFileCountChanged", false},
    {"pendingPasteItemCount", "int", "pendingFileCountChanged", false},
    {"filePastePhase", "int", "filePastePhaseChanged", false},
    {"filePasteMessage", "QString", "filePasteMessageChanged", false},
    {"fileHintArgs", "QStringList", "fileHintArgsChanged", false},
    {"receiveTargetBusy", "bool", "receiveTargetBusyChanged", false},
    {"filePasteProgress", "int", "filePasteProgressChanged", false},
    {"receivePhase", "int", "receivePhaseChanged", false},
    {"receiveCount", "int", "receiveCountChanged", false},
    {"receiveProgress", "int", "receiveProgressChanged", false},
    {"receiveMessage", "QString", "receivePhaseChanged", false},
    {"fileTransferTasks", "QVariantList", "fileTransferTasksChanged", false},
    {"pendingOfferCount", "int", "pendingOfferChanged", false},
    {"pendingOfferBytes", "qlonglong", "pendingOfferChanged", false},
    {"pendingOfferHint", "QString", "pendingOfferChanged", false},
    {"preferHevc", "bool", "preferHevcChanged", true},
    {"crossNetworkMode", "bool", "crossNetworkChanged", true},
    {"backendMode", "QString", "crossNetworkChanged", true},
    {"coordinatorUrl", "QString", "crossNetworkChanged", true},
    {"coordinatorUrlChangeAllowed", "bool", "crossNetworkChanged", false},
    {"accountStatus", "QString", "crossNetworkChanged", false},
    {"accountDisplayName", "QString", "crossNetworkChanged", false},
    {"accountQrImage", "QImage", "crossNetworkChanged", false},
    {"accountQrDataUrl", "QString", "crossNetworkChanged", false},
    {"accountQrUrl", "QString", "crossNetworkChanged", false},
    {"accountAuthenticated", "bool", "crossNetworkChanged", false},
    {"accountDevices", "QVariantList", "crossNetworkChanged", false},
    {"crossNetworkConnectionStatus", "QString", "crossNetworkChanged", false},
    {"crossNetworkFileTransferSupported", "bool", nullptr, false},
};

// In the order of declaration. None carries a value: the receiver reads the property again, so the
// new value must be in place before the signal is emitted.
constexpr const char* kSignals[] = {
    "hostChanged()", "portChanged()", "pairingCodeChanged()", "statusTextChanged()",
    "busyChanged()", "disconnectingChanged()", "connectedChanged()", "authenticatedChanged()",
    "remoteCursorShapeChanged()", "serverInfoChanged()", "versionNoticeChanged()",
    "frameInfoChanged()", "frameChanged()", "videoFrameReadyChanged()", "statsChanged()",
    "clipboardSyncChanged()", "privacyShieldChanged()", "pendingFileCountChanged()",
    "filePastePhaseChanged()", "filePasteMessageChanged()", "fileHintArgsChanged()",
    "filePasteProgressChanged()", "receiveTargetBusyChanged()", "receivePhaseChanged()",
    "receiveCountChanged()", "receiveProgressChanged()", "fileTransferTasksChanged()",
    "pendingOfferChanged()", "preferHevcChanged()", "mutedChanged()", "crossNetworkChanged()",
    "screenShareChanged()", "displaysChanged()", "dualDisplayMappingChanged()",
    "dualScreenChanged()", "dualScreenNoticeChanged()", "dualScreenEnabledChanged()",
};

// Signatures are in Qt's normalized form, without spaces or parameter names, and a const QString&
// parameter appears as QString. A default argument would add an entry to the meta-object, because
// moc also lists the method in its shortened form, and the count below would no longer match.
constexpr const char* kInvokables[] = {
    "dismissVersionNotice()", "selectDisplay(qulonglong)", "setDualPrimaryLocalDisplay(QString)",
    "setDualSecondaryLocalDisplay(QString)", "dismissDisplayNotice()",
    "attachDualScreenWindow(QObject*)", "attachDualScreenSurface(QObject*)",
    "requestDualScreenExit()", "togglePrimaryWindowFullscreen()", "dismissDualScreenNotice()",
    "sendDualMouseMove(int,int)", "sendDualMouseButton(int,int,int,bool)",
    "sendDualMouseWheel(int,int,int)", "loginKavoroAccount()", "cancelKavoroLogin()",
    "logoutKavoroAccount()", "requestCrossNetworkConnection(QString)", "connectToServer()",
    "disconnectFromServer()", "disconnectFromServerAsync()", "requestScreenShareRetry()",
    "setRemoteCursorAreaActive(bool)", "resetRemoteCursorStyle()", "sendMouseMove(int,int)",
    "sendMouseButton(int,int,int,bool)", "sendMouseWheel(int,int,int)", "sendKey(int,bool)",
    "sendKeyEvent(int,bool,QString,int)", "setVideoSurface(QObject*)", "cancelPendingFilePaste()",
    "cancelFilePaste()", "dismissManualPasteHint()", "changeReceiveTarget()",
    "ignorePendingOffer()", "toggleMute()", "togglePrivacyShield()", "requestPrivacyShieldOff()",
    "installAutotestSendObserver()", "sendUdpTune(int,int)",
};

// The static meta-object exists without an instance, so these tests need no controller, device or
// settings.
const QMetaObject& meta() { return SessionViewModel::staticMetaObject; }

TEST(SessionViewModelMetaObject, PropertiesInOrderWithTypesSignalsAndWritability) {
    // Inherited properties, among them objectName from QObject, come first in the numbering. The
    // offset skips them, so row 0, host, is compared with property(offset).
    const int offset = meta().propertyOffset();
    // A mismatch ends the test here, which keeps the loop from asking for an index beyond the last
    // property.
    ASSERT_EQ(meta().propertyCount() - offset, int(std::size(kProperties)));
    for (int i = 0; i < int(std::size(kProperties)); ++i) {
        const PropertyRow& row = kProperties[i];
        const QMetaProperty p = meta().property(offset + i);
        SCOPED_TRACE(row.name);
        // Compares the characters, not the pointers. As the index is part of the interface, a
        // property that has merely moved fails here too.
        EXPECT_STREQ(p.name(), row.name) << "index " << i;
        EXPECT_STREQ(p.typeName(), row.type);
        EXPECT_EQ(p.isWritable(), row.writable);
        if (row.notify) {
            // Without a notify signal the method returned below would be invalid and its
            // comparison would say little, so the test stops here.
            ASSERT_TRUE(p.hasNotifySignal());
            // A method's name comes without parentheses, so the table holds "hostChanged" where
            // kSignals holds the full signature "hostChanged()".
            EXPECT_EQ(p.notifySignal().name(), QByteArray(row.notify));
            EXPECT_FALSE(p.isConstant());
        } else {
            // A property without a signal must be declared constant: QML does not learn of later
            // changes to it, so its value has to stay the same for the life of the object.
            EXPECT_FALSE(p.hasNotifySignal());
            EXPECT_TRUE(p.isConstant());
        }
    }
}

TEST(SessionViewModelMetaObject, SignalsThenInvokablesInOrder) {
    // Skips the inherited methods, such as deleteLater from QObject.
    const int offset = meta().methodOffset();
    // 37 signals and 39 invokables make 76 entries. Since the sum covers all methods the class
    // itself registers, a new slot that is in neither table is noticed as well.
    ASSERT_EQ(meta().methodCount() - offset, int(std::size(kSignals) + std::size(kInvokables)));
    // One index runs through both loops, because moc places signals ahead of the other methods:
    // dismissVersionNotice is expected at offset + 37 and sendUdpTune, the last, at offset + 75.
    int index = offset;
    for (const char* signature : kSignals) {
        const QMetaMethod m = meta().method(index++);
        EXPECT_EQ(m.methodSignature(), QByteArray(signature));
        EXPECT_EQ(m.methodType(), QMetaMethod::Signal) << signature;
        EXPECT_EQ(m.parameterCount(), 0);
    }
    for (const char* signature : kInvokables) {
        const QMetaMethod m = meta().method(index++);
        EXPECT_EQ(m.methodSignature(), QByteArray(signature));
        // Method is the type of a function marked Q_INVOKABLE. One declared as a slot would report
        // Slot and would also be listed ahead of these, so moving a declaration between the two
        // kinds changes the interface.
        EXPECT_EQ(m.methodType(), QMetaMethod::Method) << signature;
        // None of these hands back a result; QML learns the outcome of a call through the
        // properties and their signals.
        EXPECT_EQ(m.returnType(), QMetaType::Void) << signature;
    }
}

}  // namespace
