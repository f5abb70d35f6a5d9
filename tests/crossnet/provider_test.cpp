/*
 * Drives KavoroAccountProvider through sign-in, device registration, connection polling and
 * sign-out against a scripted service, in local HTTP and cloud function mode. The provider's
 * requests reach the service's script, which picks an answer by operation name; the provider's
 * replies show up in its properties, callbacks and error words. Clock, jitter and poll timer
 * starts are replaced, so a test moves the clock by hand and fires the poll steps through the
 * probe. Order matters: a connection needs a finished sign-in and a device list that has already
 * arrived, because a target outside that list is refused. The last two tests use a bare provider
 * without a service.
 */
#include <QBuffer>
#include <QImage>
#include <QJSEngine>
#include <QJsonArray>
#include <QMetaProperty>
#include <QtEndian>
#include <cmath>
#include <cstring>
#include <optional>

#include "coordinator_fixture.h"
#include "crossnet/kavoro_account_provider.h"

namespace koc::crossnet {

// Fires the provider's timer steps and reads what the tests check, so no test waits for a
// 5, 10 or 30 s timer.
class KavoroAccountProviderProbe {
public:
    // Keeps a reference, not a copy, so the probe may only be used while its provider lives.
    explicit KavoroAccountProviderProbe(KavoroAccountProvider& p) : p_(p) {}
    CoordinatorClient& coordinator() { return p_.coordinator_; }
    void pollLogin() { p_.pollLogin(); }
    void heartbeat() { p_.sendHeartbeat(); }
    // Runs the handler the timer would run, including its check of the due time. A test must
    // therefore move the clock first: at 1997 with a poll due at 2000 the handler restarts the
    // timer for 3 ms and sends nothing.
    void connectionPollStep() { p_.onConnectionPollTimer(); }
    void signalPollStep() { p_.onSignalPollTimer(); }
    bool loginPollActive() const { return p_.loginPollTimer_.isActive(); }
    int loginPollInterval() const { return p_.loginPollTimer_.interval(); }
    bool heartbeatActive() const { return p_.heartbeatTimer_.isActive(); }
    int deviceListInterval() const { return p_.deviceListTimer_.interval(); }
    bool deviceListActive() const { return p_.deviceListTimer_.isActive(); }
    int connectionPollDelay() const { return p_.connectionPollDelayMs_; }
    quint64 signalCursor() const { return p_.signalCursor_; }
    void setConnectionPollDelay(int ms) { p_.connectionPollDelayMs_ = ms; }
    // Hands over the provider's own delay, due time and timer, so the new delay is kept from one
    // call to the next. The slow flag doubles the delay, the fast flag halves it, and with neither
    // it stays as it is.
    void scheduleConnectionPoll(bool slow, bool fast) {
        p_.schedulePoll(p_.connectionPollDelayMs_, p_.connectionPollDueMs_, p_.connectionPollTimer_, slow, fast);
    }

private:
    KavoroAccountProvider& p_;
};

}  // namespace koc::crossnet

namespace {

using namespace koc::test;
using koc::crossnet::KavoroAccountProvider;

// The bitwise CRC-32 that PNG chunks carry, needed to give a patched image header a matching
// checksum.
quint32 crc32(const QByteArray& bytes) {
    quint32 crc = 0xffffffffu;
    for (char ch : bytes) {
        // The cast keeps bytes above 0x7f from being sign-extended where char is signed, which
        // would disturb the upper 24 bits.
        crc ^= quint8(ch);
        // The subtraction makes a mask without a branch: a low bit of 1 gives all ones and applies
        // the polynomial, a low bit of 0 gives zero and leaves a plain shift.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}
using koc::crossnet::KavoroAccountProviderProbe;
using Mode = FakeCoordinator::Mode;

// Both tokens have 42 + 1 = 43 characters, the length of 32 bytes in unpadded base64url. The final
// A stands for zero, so the two bits left over at the end are clear. Device tokens of 42 and 44
// characters are refused in RefusedRegistrations.
const QString kSessionToken = QString(42, 's') + 'A';
const QString kDeviceToken = QString(42, 'd') + 'A';
// Ten of the 64 letters are overwritten in place, so the length stays 64 and the secret holds both
// digits and lowercase hex letters.
const QString kSecret = QString(64, 'a').replace(0, 10, "0123456789");

// A blank white image is enough: the provider has to be able to decode the PNG, but signs in
// without a readable code in it.
QString qrDataUrl() {
    QImage image(21, 21, QImage::Format_RGB32);
    image.fill(Qt::white);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

// A service that approves everything, one step at a time.
ServiceAnswer happyService(const ServiceCall& call, int& pollsLeft, int& connectionPollsLeft) {
    // The two counters belong to the caller and say how many polls still answer pending. Each poll
    // lowers its counter, even below zero, so once approved the service keeps approving until a
    // test sets the counter again.
    const QString op = call.op;
    if (op == "create_qr") {
        return {200, {{"loginId", "L1"}, {"qrImageDataUrl", qrDataUrl()}, {"qrUrl", "https://qr.test/L1"},
                      {"expiresInMs", 60000}, {"pollIntervalMs", 500}}};
    }
    if (op == "poll_qr") {
        // With pollsLeft = 1 the first poll is pending and leaves 0; the second is approved and
        // leaves -1.
        if (pollsLeft-- > 0) return {200, {{"status", "pending"}}};
        return {200, {{"status", "approved"}, {"sessionToken", kSessionToken}, {"expiresInMs", 3600000},
                      {"user", QJsonObject{{"displayName", "Ada"}}}}};
    }
    // The id is echoed from the request because the provider refuses a registration that names
    // another device or none.
    if (op == "register_device") return {201, {{"deviceId", call.args.value("deviceId")}, {"deviceToken", kDeviceToken}}};
    if (op == "heartbeat" || op == "logout" || op == "cancel_connection" || op == "cancel_qr") return {200, {}};
    if (op == "list_devices") {
        // Both entries must pass the provider's filter, since many tests wait for a list of
        // exactly two. The first has no online key, which has to read as false.
        return {200, {{"devices", QJsonArray{QJsonObject{{"deviceId", "pc-2"}, {"name", "Office"}, {"platform", "windows"}},
                                             QJsonObject{{"deviceId", "dev-1"}, {"name", "Tablet"}, {"platform", "vavezoz"},
                                                         {"online", true}}}}}};
    }
    if (op == "create_connection") return {200, {{"connectionId", "C-1"}}};
    if (op == "get_connection") {
        if (connectionPollsLeft-- > 0) return {200, {{"status", "pending"}}};
        return {200, {{"status", "approved"}, {"sessionId", "S-1"}, {"sessionSecret", kSecret}}};
    }
    if (op == "get_signals") {
        const qint64 after = call.args.value("after").toInteger();
        // Only a request from cursor 0 gets events, and they mix an object, a number and a string
        // to show that the provider passes a page on unfiltered. Later requests get an empty page
        // with the same cursor.
        if (after == 0) return {200, {{"cursor", 17}, {"events", QJsonArray{QJsonObject{{"type", "offer"}}, 2, "three"}}}};
        return {200, {{"cursor", 17}, {"events", QJsonArray()}}};
    }
    // An operation without a branch above is answered as an error, so a misspelled or new one does
    // not pass as a success.
    return {404, {}, "not_found"};
}

class ProviderFlow : public CoordinatorFixture, public ::testing::WithParamInterface<Mode> {
protected:
    // The overrides and the script are in place before the profile is applied, so nothing the
    // provider does with its backend can use the real clock or meet an unscripted service.
    void SetUp() override {
        start(GetParam());
        provider_ = std::make_unique<KavoroAccountProvider>();
        probe_ = std::make_unique<KavoroAccountProviderProbe>(*provider_);
        provider_->clockOverride = [this] { return clock_; };
        // The middle of the jitter range: it multiplies a wait by exactly 1, so the tests can
        // expect plain numbers such as 2000.
        provider_->randomOverride = [] { return 0.5; };
        // Records which timer was started and for how long, which lets a test check a wait without
        // sitting through it.
        provider_->timerStartOverride = [this](QTimer* timer, int ms) { starts_.append({timer->objectName(), ms}); };
        QObject::connect(provider_.get(), &KavoroAccountProvider::errorOccurred,
                         [this](const QString& word) { errors_ << word; });
        service_->script = [this](const ServiceCall& call) { return happyService(call, pollsLeft_, connectionPollsLeft_); };
        ASSERT_TRUE(provider_->applyBackendProfile(service_->profile()));
    }

    // Runs the event loop for up to 5 s, which is what lets replies arrive at all. It returns
    // false on a timeout, so callers wrap it in ASSERT_TRUE.
    bool waitStatus(const QString& word) {
        return QTest::qWaitFor([&] { return provider_->status() == word; }, 5000);
    }
    bool waitConnection(const QString& word) {
        return QTest::qWaitFor([&] { return provider_->connectionStatus() == word; }, 5000);
    }
    // Counts requests the service has received since its call list was last cleared. The provider
    // may not have handled the reply yet, so a check of the reply's effect needs a further wait.
    bool waitCalls(const QString& op, int n) {
        return QTest::qWaitFor([&] { return service_->callsOf(op).size() >= n; }, 5000);
    }

    // Needs pollsLeft_ to be 1 on entry: the first poll must be pending and the second approved.
    // With 0 the first poll would already sign in and the check for waiting_for_scan would fail.
    // It returns void because the ASSERT macros require that.
    void signIn() {
        provider_->beginLogin();
        ASSERT_TRUE(waitStatus("waiting_for_scan"));
        EXPECT_FALSE(provider_->qrImage().isNull());
        EXPECT_EQ(provider_->qrUrl(), "https://qr.test/L1");
        EXPECT_EQ(probe_->loginPollInterval(), 1000);  // 500 asked, raised to the floor
        probe_->pollLogin();
        ASSERT_TRUE(waitCalls("poll_qr", 1));
        // The wait above ends when the service gets the poll. These 50 ms let the pending reply
        // come back, so the next check shows that it changed nothing.
        QTest::qWait(50);
        EXPECT_EQ(provider_->status(), "waiting_for_scan");  // pending
        probe_->pollLogin();
        ASSERT_TRUE(waitStatus("signed_in"));
        EXPECT_TRUE(provider_->authenticated());
        EXPECT_EQ(provider_->accountDisplayName(), "Ada");
        EXPECT_TRUE(provider_->qrImage().isNull());
    }

    // Moves only when a test adds to it, so a poll becomes due exactly when the test decides.
    qint64 clock_ = 1000;
    int pollsLeft_ = 1;
    int connectionPollsLeft_ = 1;
    // This and the other values the provider's callbacks touch are declared before provider_.
    // Members are destroyed in reverse order, so they still exist if the provider calls back while
    // it is being destroyed.
    QList<QPair<QString, int>> starts_;
    QStringList errors_;
    std::unique_ptr<KavoroAccountProvider> provider_;
    std::unique_ptr<KavoroAccountProviderProbe> probe_;
};

// One account's whole life in a single test, because each stage uses what the one before produced:
// the tokens, the device list, the connection id and the signal cursor.
TEST_P(ProviderFlow, SignsInRegistersConnectsAndSignsOut) {
    const bool cloud = GetParam() == Mode::CloudFunction;
    const QString firstDeviceId = provider_->deviceId();
    signIn();
    EXPECT_NE(provider_->deviceId(), firstDeviceId);  // each session registers as a device of its own

    // Registration: the PC's own id, then one heartbeat and one device list at once.
    const QList<ServiceCall> registered = service_->callsOf("register_device");
    // Read without a wait, so the test also fails if signed_in was reached before the register
    // call got to the service.
    ASSERT_EQ(registered.size(), 1);
    EXPECT_EQ(registered[0].args.value("deviceId").toString(), provider_->deviceId());
    EXPECT_EQ(registered[0].args.value("platform").toString(), "windows");
    EXPECT_EQ(registered[0].auth.value("sessionToken").toString(), kSessionToken);
    ASSERT_TRUE(waitCalls("heartbeat", 1) && waitCalls("list_devices", 1));
    EXPECT_EQ(service_->callsOf("heartbeat")[0].args.value("deviceId").toString(), provider_->deviceId());
    EXPECT_EQ(service_->callsOf("heartbeat")[0].auth.value("deviceToken").toString(), kDeviceToken);
    EXPECT_TRUE(probe_->heartbeatActive());
    EXPECT_TRUE(probe_->deviceListActive());
    EXPECT_EQ(probe_->deviceListInterval(), cloud ? 30000 : 10000);
    // The list_devices call has been seen by now, but its reply may still be on the way; the size
    // shows that it was taken in.
    ASSERT_TRUE(QTest::qWaitFor([this] { return provider_->devices().size() == 2; }, 3000));
    const QVariantMap windows = provider_->devices()[0].toMap();
    EXPECT_EQ(windows.value("online").toBool(), false);  // absent: false

    // A connection to the vavezoz device: polled from pending to approved.
    QList<std::tuple<QString, QByteArray, quint64>> tickets;
    // Captures the local list by reference and records each ticket, so a second delivery of the
    // same approval would show as a size of 2.
    provider_->sessionTicketCallback = [&tickets](const QString& id, QByteArray secret, quint64 generation) {
        tickets.append({id, secret, generation});
    };
    QList<QJsonArray> pages;
    provider_->signalEventsCallback = [&pages](quint64, const QJsonArray& events) { pages << events; };
    provider_->requestConnection("dev-1");
    // Checked with no wait: the status has to change inside requestConnection, before the service
    // has answered.
    EXPECT_EQ(provider_->connectionStatus(), "requesting_approval");
    ASSERT_TRUE(waitConnection("waiting_for_target_approval"));
    ASSERT_TRUE(waitCalls("get_connection", 1));
    const ServiceCall poll = service_->callsOf("get_connection")[0];
    // Comparing the whole text pins the exact set of arguments, so an extra one fails the test.
    // QJsonObject keeps its keys sorted, which makes the order predictable.
    EXPECT_EQ(compact(poll.args), "{\"connectionId\":\"C-1\",\"deviceId\":\"" + provider_->deviceId().toStdString() + "\"}");
    ASSERT_TRUE(QTest::qWaitFor([this] { return !starts_.isEmpty(); }, 3000));  // pending: the next poll scheduled
    EXPECT_EQ(starts_.last().first, "connectionPoll");
    // The starting delay of each mode, with no growth after a single pending answer.
    EXPECT_EQ(starts_.last().second, cloud ? 2000 : 500);
    // Without this step the handler would take the timer for an early one and restart it instead
    // of polling.
    clock_ += starts_.last().second;
    probe_->connectionPollStep();
    ASSERT_TRUE(waitConnection("approved_connecting"));
    // No wait here either: the ticket has to be delivered by the time approved_connecting is
    // visible.
    ASSERT_EQ(tickets.size(), 1);
    EXPECT_EQ(std::get<0>(tickets[0]), "S-1");
    EXPECT_EQ(std::get<1>(tickets[0]), kSecret.toLatin1());

    // Signal pages behind the cursor.
    ASSERT_TRUE(waitCalls("get_signals", 1));
    EXPECT_EQ(service_->callsOf("get_signals")[0].args.value("after").toInteger(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&pages] { return pages.size() == 1; }, 3000));
    // All three entries arrive, including the number and the string; judging them is left to the
    // receiver of the callback.
    EXPECT_EQ(pages[0].size(), 3);
    EXPECT_EQ(probe_->signalCursor(), 17u);
    EXPECT_EQ(starts_.last().first, "signalPoll");
    // Moves the clock by the recorded signal wait, for the same due time check as in the
    // connection poll.
    clock_ += starts_.last().second;
    probe_->signalPollStep();
    ASSERT_TRUE(waitCalls("get_signals", 2));
    EXPECT_EQ(service_->callsOf("get_signals")[1].args.value("after").toInteger(), 17);

    // Sign-out: the connection's cancel first, then the sign-out, both with the tokens.
    const int before = service_->calls.size();  // the two go out in this order; their arrival may differ
    // Sign-out takes effect locally at once. The statuses below are checked before the service can
    // have answered either request.
    provider_->logout();
    EXPECT_EQ(provider_->status(), "signed_out");
    EXPECT_EQ(provider_->connectionStatus(), "cancelled");
    EXPECT_FALSE(provider_->authenticated());
    ASSERT_TRUE(waitCalls("logout", 1) && waitCalls("cancel_connection", 1));
    (void)before;
    // The local session is already over when these requests arrive, so the provider must have
    // taken the tokens for them before clearing its own.
    for (const QString op : {"cancel_connection", "logout"}) {
        EXPECT_EQ(service_->callsOf(op)[0].auth.value("sessionToken").toString(), kSessionToken) << op.toStdString();
    }
    // The expected device id comes from the logout call rather than from the provider, so the
    // check holds whatever id the provider shows after signing out.
    EXPECT_EQ(compact(service_->callsOf("cancel_connection")[0].args),
              "{\"connectionId\":\"C-1\",\"deviceId\":\"" + service_->callsOf("logout")[0].args.value("deviceId").toString().toStdString() + "\"}");
    EXPECT_FALSE(probe_->heartbeatActive());
    // Late replies of the ended session do nothing.
    const QStringList errorsBefore = errors_;
    // A heartbeat step that comes after the end of the session must stay silent; the 100 ms leave
    // time for an error to surface.
    probe_->heartbeat();
    QTest::qWait(100);
    EXPECT_EQ(errors_, errorsBefore);
}

// A 403 on the signal poll ends the account's session, not just the connection, and takes the
// device list with it.
TEST_P(ProviderFlow, ForbiddenSignalPollExpiresTheSession) {
    signIn();
    ASSERT_TRUE(QTest::qWaitFor([this] { return provider_->devices().size() == 2; }, 3000));
    // With 0 the first connection poll is approved, so the signal poll starts without a step fired
    // by hand.
    connectionPollsLeft_ = 0;
    service_->script = [this](const ServiceCall& call) {
        if (call.op == "get_signals") return ServiceAnswer{403, {}, "session_expired"};
        return happyService(call, pollsLeft_, connectionPollsLeft_);
    };
    provider_->requestConnection("dev-1");
    ASSERT_TRUE(waitStatus("session_expired"));
    EXPECT_EQ(provider_->connectionStatus(), "cancelled");
    EXPECT_FALSE(provider_->authenticated());
    EXPECT_TRUE(provider_->devices().isEmpty());
    // The end of a session is told through the status alone; no error word goes with it.
    EXPECT_TRUE(errors_.isEmpty()) << errors_.join(' ').toStdString();
    if (GetParam() == Mode::LocalHttp) {
        // In this mode the cancel still goes out, and it carries the token of the session that has
        // just ended.
        ASSERT_TRUE(waitCalls("cancel_connection", 1));
        EXPECT_EQ(service_->callsOf("cancel_connection")[0].auth.value("sessionToken").toString(), kSessionToken);
    } else {
        // The 403 also dropped the gateway authorization; the cancel waits for a new one, and
        // the tokens it would carry are gone by the time it comes: it is never sent.
        QTest::qWait(300);
        EXPECT_TRUE(service_->callsOf("cancel_connection").isEmpty());
    }
}

// The properties are the provider's own words: a write through the QML engine or setProperty
// is refused, so no device that skipped the list's filter, QR URL, name or connection id can be
// planted, and a connection to a planted device stays refused.
TEST_P(ProviderFlow, RefusesPropertyWritesFromQmlAndSetProperty) {
    signIn();
    ASSERT_TRUE(QTest::qWaitFor([this] { return provider_->devices().size() == 2; }, 3000));
    // The first poll is pending and no further step is fired, so the connection stays at
    // waiting_for_target_approval for the whole test.
    provider_->requestConnection("dev-1");
    ASSERT_TRUE(waitConnection("waiting_for_target_approval"));
    const QVariantMap planted{{"deviceId", "planted"}, {"name", "Planted"}, {"platform", "vavezoz"}, {"online", true}};

    QJSEngine engine;
    // Must come before newQObject. Without it the engine may take ownership of an object that has
    // no parent and delete it, while provider_ deletes it too.
    QJSEngine::setObjectOwnership(provider_.get(), QJSEngine::CppOwnership);
    engine.globalObject().setProperty("provider", engine.newQObject(provider_.get()));
    const QMetaObject* meta = provider_->metaObject();
    // The offset skips what QObject itself declares. The fixed count makes a newly added property
    // fail here until someone has looked at it.
    ASSERT_EQ(meta->propertyCount() - meta->propertyOffset(), 9);
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        const QString name = QString::fromLatin1(property.name());
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(property.isWritable());
        EXPECT_TRUE(property.hasNotifySignal());
        EXPECT_EQ(property.notifySignal().name(), "changed");
        const QVariant before = property.read(provider_.get());
        // Each value has the property's own type and, for a bool, the opposite of the current
        // value. A refusal then comes from the property being read-only, not from a type mismatch
        // or an unchanged value.
        QVariant other;
        switch (property.metaType().id()) {
        case QMetaType::QString: other = QStringLiteral("planted"); break;
        case QMetaType::Bool: other = !before.toBool(); break;
        case QMetaType::QVariantList: other = QVariantList{planted}; break;
        default: other = QImage(4, 4, QImage::Format_RGB32); break;
        }
        EXPECT_FALSE(provider_->setProperty(property.name(), other));
        // Assigning to a read-only property throws in the engine, and evaluate returns that as an
        // error value. The image property gets a string here, since the script has no literal for
        // an image.
        const QJSValue result = engine.evaluate(
            "provider." + name + " = " +
            (property.metaType().id() == QMetaType::QVariantList
                 ? "[{deviceId: 'planted', name: 'Planted', platform: 'vavezoz', online: true}]"
                 : property.metaType().id() == QMetaType::Bool ? "!provider." + name : "'planted'"));
        EXPECT_TRUE(result.isError()) << result.toString().toStdString();
        EXPECT_EQ(property.read(provider_.get()), before);
    }
    EXPECT_EQ(provider_->connectionId(), "C-1");
    // An id that is not in the device list is refused with an error word, and the connection
    // already waiting is left untouched.
    provider_->requestConnection("planted");
    EXPECT_EQ(errors_.last(), "invalid_target_device");
    EXPECT_EQ(provider_->connectionStatus(), "waiting_for_target_approval");
}

// Every row must end in login_unavailable with exactly one error word. Three further cases follow
// the table: an oversized image, then a create reply that comes too late.
TEST_P(ProviderFlow, RefusedQrCodesAndLateReplies) {
    const QString good = qrDataUrl();
    // Returns its argument unchanged; its parameter type turns the braced pairs into a QJsonObject
    // inside the row.
    const auto create = [](QJsonObject o) { return o; };
    struct Row {
        const char* name;
        ServiceAnswer answer;
        const char* error;
        // Whether the provider tells the service to drop the login. That needs a usable login id
        // from the reply, so it is false for an error answer, for an id with a slash and for a
        // reply too large to be read.
        bool cancelled;
    } rows[] = {
        {"refused", {503, {}, "server_busy"}, "server_busy", false},
        {"login id with a slash", {200, create({{"loginId", "L/1"}, {"qrImageDataUrl", good}, {"qrUrl", "u"}, {"expiresInMs", 1000}})},
         "http_error", false},
        {"no lifetime", {200, create({{"loginId", "L1"}, {"qrImageDataUrl", good}, {"qrUrl", "u"}, {"expiresInMs", 0}})},
         "invalid_qr_expiry", true},
        {"fractional lifetime", {200, create({{"loginId", "L1"}, {"qrImageDataUrl", good}, {"qrUrl", "u"}, {"expiresInMs", 1.5}})},
         "invalid_qr_expiry", true},
        {"prefix in capitals",
         {200, create({{"loginId", "L1"}, {"qrImageDataUrl", good.toUpper()}, {"qrUrl", "u"}, {"expiresInMs", 1000}})},
         "invalid_qr_response", true},
        // Beyond what a reply may hold at all: nothing of it is read.
        {"2 MiB and one character",
         {200, create({{"loginId", "L1"}, {"qrImageDataUrl", good + QString(2097153 - good.size(), 'A')}, {"qrUrl", "u"},
                       {"expiresInMs", 1000}})},
         "response_too_large", false},
        {"not a PNG",
         {200, create({{"loginId", "L1"}, {"qrImageDataUrl", "data:image/png;base64,/9j/4AAQSkZJRgABAQ=="}, {"qrUrl", "u"},
                       {"expiresInMs", 1000}})},
         "invalid_qr_image", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so the counts and error words below belong to this row alone.
        service_->calls.clear();
        errors_.clear();
        service_->script = [&row](const ServiceCall& call) {
            return call.op == "create_qr" ? row.answer : ServiceAnswer{200, {}};
        };
        provider_->beginLogin();
        ASSERT_TRUE(waitStatus("login_unavailable"));
        EXPECT_EQ(errors_, QStringList{row.error});
        // A cancel that should not be sent cannot be waited for, so those rows allow 200 ms for a
        // stray one to appear. The others wait for the call itself.
        QTest::qWait(row.cancelled ? 0 : 200);
        if (row.cancelled) {
            ASSERT_TRUE(waitCalls("cancel_qr", 1));
        }
        EXPECT_EQ(service_->callsOf("cancel_qr").size(), row.cancelled ? 1 : 0);
        // Ends this row's login, so the next row's wait is not met by a login_unavailable left
        // over from this one.
        provider_->cancelLogin();
    }
    // A PNG that declares 20000 x 20000 pixels is refused without decoding it.
    QByteArray huge;
    {
        // A real 1 x 1 PNG is the starting point; only its header is changed, and the pixel data
        // stays that of one pixel.
        QImage small(1, 1, QImage::Format_RGB32);
        QBuffer b(&huge);
        b.open(QIODevice::WriteOnly);
        small.save(&b, "PNG");
        // IHDR width and height sit at bytes 16..23, its CRC over type and data at 29..32.
        const quint32 side = qToBigEndian<quint32>(20000);
        // PNG stores its numbers big-endian. At four bytes a pixel the declared size would take
        // 20000 x 20000 x 4 = 1.6 GB to decode.
        std::memcpy(huge.data() + 16, &side, 4);
        std::memcpy(huge.data() + 20, &side, 4);
        // The checksum covers the 4 type bytes and 13 data bytes, 12 to 28. Left stale, it would
        // get the file refused as corrupt, and the test would pass without reaching the size
        // limit.
        const quint32 crc = qToBigEndian<quint32>(crc32(huge.mid(12, 17)));
        std::memcpy(huge.data() + 29, &crc, 4);
    }
    errors_.clear();
    service_->script = [&huge](const ServiceCall& call) {
        if (call.op != "create_qr") return ServiceAnswer{200, {}};
        return ServiceAnswer{200, {{"loginId", "L1"}, {"qrUrl", "u"}, {"expiresInMs", 1000},
                                   {"qrImageDataUrl", "data:image/png;base64," + QString::fromLatin1(huge.toBase64())}}};
    };
    provider_->beginLogin();
    ASSERT_TRUE(waitStatus("login_unavailable"));
    EXPECT_EQ(errors_, QStringList{"invalid_qr_image"});

    // A create reply that arrives after cancelLogin does nothing.
    service_->script = [this](const ServiceCall& call) {
        if (call.op != "create_qr") return ServiceAnswer{200, {}};
        ServiceAnswer a = happyService(call, pollsLeft_, connectionPollsLeft_);
        // A raw response is sent as it stands, so the body must already have the form of the mode:
        // bare JSON for local HTTP, the service's envelope for the cloud function.
        const QByteArray body = GetParam() == Mode::LocalHttp ? QJsonDocument(a.data).toJson(QJsonDocument::Compact)
                                                              : FakeCoordinator::envelopeFor(call, a);
        a.raw = FakeResponse{200, body, {}, -1, -1, 256, 20};
        return a;
    };
    provider_->beginLogin();
    ASSERT_TRUE(waitCalls("create_qr", 2));
    provider_->cancelLogin();
    EXPECT_EQ(provider_->status(), "login_cancelled");
    QTest::qWait(800);
    // Checked again after time for a slow reply. A provider that still accepted it would move to
    // waiting_for_scan and show the image.
    EXPECT_EQ(provider_->status(), "login_cancelled");
    EXPECT_TRUE(provider_->qrImage().isNull());
}

TEST_P(ProviderFlow, BackendChangeOrDestructionWhileRepliesRun) {
    // Every reply of the account comes slowly.
    service_->script = [this](const ServiceCall& call) {
        ServiceAnswer a = happyService(call, pollsLeft_, connectionPollsLeft_);
        const QByteArray body = GetParam() == Mode::LocalHttp ? QJsonDocument(a.data).toJson(QJsonDocument::Compact)
                                                              : FakeCoordinator::envelopeFor(call, a);
        a.raw = FakeResponse{a.status, body, {}, -1, -1, 64, 40};
        return a;
    };
    provider_->beginLogin();
    ASSERT_TRUE(waitCalls("create_qr", 1));
    const QString id = provider_->deviceId();
    koc::crossnet::BackendProfile other = service_->profile();
    // Any difference in the endpoint counts as another backend, so a longer path is enough to make
    // the provider drop its login.
    other.endpoint += "elsewhere";
    ASSERT_TRUE(provider_->applyBackendProfile(other));
    EXPECT_EQ(provider_->status(), "signed_out");
    // A new backend also gets a new device id, so the old service's id is not carried over.
    EXPECT_NE(provider_->deviceId(), id);
    QTest::qWait(700);
    EXPECT_EQ(provider_->status(), "signed_out");  // the old backend's QR code never shows
    EXPECT_TRUE(provider_->qrImage().isNull());

    // Destroyed with a reply under way: nothing runs for it.
    ASSERT_TRUE(provider_->applyBackendProfile(service_->profile()));
    provider_->beginLogin();
    // The call list was not cleared, so the second create_qr is the one of this new login.
    ASSERT_TRUE(waitCalls("create_qr", 2));
    // The probe's reference is dead from here on, and nothing uses it before it is reset on the
    // next line.
    provider_.reset();
    probe_.reset();
    // There is no assertion to make: the event loop runs while the reply would arrive, and a
    // callback into the destroyed provider would show as a crash.
    QTest::qWait(700);
}

// A registration the service refuses ends the sign-in; nothing of the device's upkeep starts.
TEST_P(ProviderFlow, RefusedRegistrations) {
    using Answer = std::function<ServiceAnswer(const ServiceCall&)>;
    // The reply is valid in every other respect, with the echoed id and a 201, so only the token
    // can be the reason for the refusal.
    const auto withToken = [](const QString& token) {
        return Answer([token](const ServiceCall& call) {
            return ServiceAnswer{201, {{"deviceId", call.args.value("deviceId")}, {"deviceToken", token}}};
        });
    };
    struct Row {
        const char* name;
        Answer answer;
        const char* status;
        // Empty for 401 and 403, which end the session through the status; the other refusals name
        // a reason.
        QStringList errors;
    } rows[] = {
        {"401", [](const ServiceCall&) { return ServiceAnswer{401, {}, "unauthorized"}; }, "session_expired", {}},
        {"403", [](const ServiceCall&) { return ServiceAnswer{403, {}, "forbidden"}; }, "session_expired", {}},
        {"500", [](const ServiceCall&) { return ServiceAnswer{500, {}, "internal"}; }, "device_registration_failed",
         {"device_registration_failed"}},
        {"another device's id",
         [](const ServiceCall&) { return ServiceAnswer{200, {{"deviceId", "pc-other"}, {"deviceToken", kDeviceToken}}}; },
         "device_registration_failed", {"device_registration_failed"}},
        {"no device id", [](const ServiceCall&) { return ServiceAnswer{200, {{"deviceToken", kDeviceToken}}}; },
         "device_registration_failed", {"device_registration_failed"}},
        {"token of 44 characters", withToken(kDeviceToken + "A"), "device_registration_failed", {"invalid_device_token"}},
        {"token of 42 characters", withToken(kDeviceToken.left(42)), "device_registration_failed",
         {"invalid_device_token"}},
        {"token outside base64url", withToken(QString(kDeviceToken).replace(3, 1, "+")), "device_registration_failed",
         {"invalid_device_token"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Makes the single poll below come back approved, which leads straight to the
        // registration. signIn cannot be used here because it expects signed_in.
        pollsLeft_ = 0;
        service_->calls.clear();
        errors_.clear();
        service_->script = [this, &row](const ServiceCall& call) {
            return call.op == "register_device" ? row.answer(call) : happyService(call, pollsLeft_, connectionPollsLeft_);
        };
        provider_->beginLogin();
        ASSERT_TRUE(waitStatus("waiting_for_scan"));
        // Taken while the login is under way, so the comparison at the end sees only a change made
        // when the session expired.
        const QString id = provider_->deviceId();
        probe_->pollLogin();
        ASSERT_TRUE(waitCalls("register_device", 1));
        ASSERT_TRUE(waitStatus(row.status)) << provider_->status().toStdString();
        // Gives a heartbeat or device list request time to appear if one was wrongly started.
        QTest::qWait(100);
        EXPECT_EQ(errors_, row.errors);
        EXPECT_FALSE(provider_->authenticated());
        EXPECT_FALSE(probe_->heartbeatActive());
        EXPECT_FALSE(probe_->deviceListActive());
        EXPECT_TRUE(service_->callsOf("heartbeat").isEmpty());
        EXPECT_TRUE(service_->callsOf("list_devices").isEmpty());
        if (QString(row.status) == "session_expired") {
            EXPECT_NE(provider_->deviceId(), id);
        }
    }
}

// Only complete entries of the two platforms reach the device list, names cut to 80 characters.
TEST_P(ProviderFlow, DeviceListKeepsOnlyCompleteEntriesOfBothPlatforms) {
    // 83 characters, of which the provider should keep the first 80 and lose the XYZ.
    const QString longName = QString(80, 'n') + "XYZ";
    service_->script = [&](const ServiceCall& call) {
        if (call.op != "list_devices") return happyService(call, pollsLeft_, connectionPollsLeft_);
        // Three of the ten entries pass: pc-2, dev-1 and dev-4. The others fail on an unknown
        // platform, an empty id, an empty name, a name that is a number, a platform in the wrong
        // case, or on not being an object.
        return ServiceAnswer{
            200,
            {{"devices",
              QJsonArray{QJsonObject{{"deviceId", "pc-2"}, {"name", "Office"}, {"platform", "windows"}},
                         QJsonObject{{"deviceId", "dev-1"}, {"name", "Tablet"}, {"platform", "vavezoz"}, {"online", true}},
                         QJsonObject{{"deviceId", "tv-1"}, {"name", "TV"}, {"platform", "other"}, {"online", true}},
                         QJsonObject{{"deviceId", ""}, {"name", "No id"}, {"platform", "vavezoz"}},
                         QJsonObject{{"deviceId", "dev-2"}, {"name", ""}, {"platform", "vavezoz"}},
                         QJsonObject{{"deviceId", "dev-3"}, {"name", 7}, {"platform", "vavezoz"}},
                         QJsonObject{{"deviceId", "pc-3"}, {"name", "Caps"}, {"platform", "Windows"}},
                         QJsonObject{{"deviceId", "dev-4"}, {"name", longName}, {"platform", "vavezoz"}, {"online", "yes"}},
                         42, "dev-5"}}}};
    };
    signIn();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !provider_->devices().isEmpty(); }, 3000));
    QStringList got;
    for (const QVariant& v : provider_->devices()) {
        const QVariantMap d = v.toMap();
        got << d.value("deviceId").toString() + "|" + d.value("name").toString() + "|" + d.value("platform").toString() +
                   "|" + (d.value("online").toBool() ? "online" : "offline");
    }
    // The order of the service's list is kept. For dev-4 the online value is the text yes, which
    // is not a bool and so reads as offline.
    EXPECT_EQ(got, (QStringList{"pc-2|Office|windows|offline", "dev-1|Tablet|vavezoz|online",
                                "dev-4|" + QString(80, 'n') + "|vavezoz|offline"}));
    // A device the list left out cannot be the target of a connection.
    errors_.clear();
    provider_->requestConnection("tv-1");
    EXPECT_EQ(errors_, QStringList{"invalid_target_device"});
}

// The service's answers to the connection poll: the session's end, the connection's end, a
// slower poll, and the tickets that are refused.
TEST_P(ProviderFlow, ConnectionPollAnswersAndTickets) {
    const bool cloud = GetParam() == Mode::CloudFunction;
    const auto approved = [](const QString& id, const QString& secret) {
        return ServiceAnswer{200, {{"status", "approved"}, {"sessionId", id}, {"sessionSecret", secret}}};
    };
    QString upper = kSecret;
    // Index 20 lies behind the ten digits, so this turns one a into A: still a hex digit and still
    // 64 characters, wrong only in its case.
    upper[20] = 'A';
    struct Row {
        const char* name;
        ServiceAnswer answer;
        const char* account;     // the provider's status afterwards
        const char* connection;  // its connection status
        QStringList errors;
        bool ticket;
    } rows[] = {
        {"401 ends the session", {401, {}, "unauthorized"}, "session_expired", "cancelled", {}, false},
        {"403 ends the session", {403, {}, "forbidden"}, "session_expired", "cancelled", {}, false},
        {"404 ends the connection", {404, {}, "not_found"}, "signed_in", "expired", {}, false},
        {"410 ends the connection", {410, {}, "gone"}, "signed_in", "expired", {}, false},
        {"429 keeps waiting", {429, {}, "rate_limited"}, "signed_in", "waiting_for_target_approval", {}, false},
        {"ticket with a 128-character session", approved(QString(128, 'x'), kSecret), "signed_in",
         "approved_connecting", {}, true},
        {"secret of 63 characters", approved("S-1", kSecret.left(63)), "signed_in", "connection_failed",
         {"invalid_connection_ticket"}, false},
        {"secret of 65 characters", approved("S-1", kSecret + "a"), "signed_in", "connection_failed",
         {"invalid_connection_ticket"}, false},
        {"secret with a capital digit", approved("S-1", upper), "signed_in", "connection_failed",
         {"invalid_connection_ticket"}, false},
        {"empty session id", approved("", kSecret), "signed_in", "connection_failed", {"invalid_connection_ticket"},
         false},
        {"session id of 129 characters", approved(QString(129, 'x'), kSecret), "signed_in", "connection_failed",
         {"invalid_connection_ticket"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Some rows leave the account signed in and others expire it; signing out first gives
        // every row the same start.
        if (provider_->authenticated()) provider_->logout();
        // The previous sign-in left the counter at -1, and signIn needs one pending poll again.
        pollsLeft_ = 1;
        service_->script = [this](const ServiceCall& call) { return happyService(call, pollsLeft_, connectionPollsLeft_); };
        signIn();
        ASSERT_TRUE(QTest::qWaitFor([this] { return provider_->devices().size() == 2; }, 3000));
        service_->calls.clear();
        errors_.clear();
        // Drops the waits recorded so far, so the 429 check below sees only those of this row's
        // connection.
        starts_.clear();
        int tickets = 0;
        provider_->sessionTicketCallback = [&tickets](const QString&, QByteArray secret, quint64) {
            EXPECT_EQ(secret.size(), 64);
            ++tickets;
        };
        service_->script = [this, &row](const ServiceCall& call) {
            return call.op == "get_connection" ? row.answer : happyService(call, pollsLeft_, connectionPollsLeft_);
        };
        provider_->requestConnection("dev-1");
        // Needed for the 429 row in particular: its expected status is also the one shown before
        // the poll, so the status alone would not prove that an answer came.
        ASSERT_TRUE(waitCalls("get_connection", 1));
        ASSERT_TRUE(QTest::qWaitFor([&] { return provider_->connectionStatus() == row.connection; }, 5000))
            << provider_->connectionStatus().toStdString();
        ASSERT_TRUE(waitStatus(row.account)) << provider_->status().toStdString();
        EXPECT_EQ(errors_, row.errors);
        EXPECT_EQ(tickets, row.ticket ? 1 : 0);
        if (row.answer.status == 429) {
            // Rate limited: polled again, in the cloud after twice the 2000 ms delay.
            ASSERT_TRUE(QTest::qWaitFor([this] { return !starts_.isEmpty(); }, 3000));
            EXPECT_EQ(starts_.last().first, "connectionPoll");
            EXPECT_EQ(starts_.last().second, cloud ? 4000 : 500);
        }
        // Only an accepted ticket starts the signal poll; no refusal cancels the connection.
        QTest::qWait(100);
        // One request at most, because the test never fires a signal step after an accepted
        // ticket.
        EXPECT_EQ(service_->callsOf("get_signals").size(), row.ticket ? 1 : 0);
        // Left out for ended sessions, since a session that ends may send a cancel for its
        // connection, as ForbiddenSignalPollExpiresTheSession shows for local HTTP.
        if (QString(row.account) == "signed_in") {
            EXPECT_TRUE(service_->callsOf("cancel_connection").isEmpty());
        }
        // The callback refers to this row's counter, which goes out of scope here; a later ticket
        // must not reach it.
        provider_->sessionTicketCallback = nullptr;
    }
}

// The signal cursor only moves forward and only to a number the service may send; 404 and 410
// end the connection.
TEST_P(ProviderFlow, SignalCursorAndSignalPollEnds) {
    struct Row {
        const char* name;
        std::optional<QJsonValue> cursor;  // of the second page; none: the key is missing
        // The cursor after the second page, starting from 100. A fraction is cut off, so 150.9
        // gives 150; a value that is smaller, negative, not a number or above 9e15 leaves 100. A
        // double still holds 9e15 exactly, since whole numbers are exact up to 2^53, about
        // 9.007e15.
        quint64 expected;
    } rows[] = {
        {"smaller", QJsonValue(42), 100},
        {"larger", QJsonValue(150), 150},
        {"fraction", QJsonValue(150.9), 150},
        {"negative", QJsonValue(-1), 100},
        {"text", QJsonValue("150"), 100},
        {"missing", std::nullopt, 100},
        {"above 9e15", QJsonValue(9.1e15), 100},
        {"exactly 9e15", QJsonValue(9e15), 9'000'000'000'000'000ull},
    };
    signIn();
    ASSERT_TRUE(QTest::qWaitFor([this] { return provider_->devices().size() == 2; }, 3000));
    // Stays at or below zero from here on, so every connection in this test is approved at its
    // first poll.
    connectionPollsLeft_ = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        service_->calls.clear();
        int page = 0;
        service_->script = [&](const ServiceCall& call) {
            if (call.op != "get_signals") return happyService(call, pollsLeft_, connectionPollsLeft_);
            QJsonObject data{{"events", QJsonArray{QJsonObject{{"type", "candidate"}}}}};
            // The first page always sets the cursor to 100; only the second page carries the row's
            // value.
            if (page++ == 0) data["cursor"] = 100;
            else if (row.cursor) data["cursor"] = *row.cursor;
            return ServiceAnswer{200, data};
        };
        provider_->requestConnection("dev-1");
        ASSERT_TRUE(waitConnection("approved_connecting"));
        ASSERT_TRUE(waitCalls("get_signals", 1));
        // Also shows that the cursor starts over for each connection: after a row that ended at
        // 150, a value of 100 could not be reached by moving forward.
        ASSERT_TRUE(QTest::qWaitFor([this] { return probe_->signalCursor() == 100; }, 3000));
        // More than the longest poll wait of 30000 ms, so the step is due whatever delay was
        // scheduled.
        clock_ += 60'000;
        probe_->signalPollStep();
        ASSERT_TRUE(waitCalls("get_signals", 2));
        EXPECT_EQ(service_->callsOf("get_signals")[1].args.value("after").toInteger(), 100);
        ASSERT_TRUE(QTest::qWaitFor([&] { return page == 2; }, 3000));
        // page reaches 2 when the service writes its answer, not when the provider reads it. Where
        // the cursor should stay at 100 there is no change to wait for, hence a fixed pause.
        QTest::qWait(50);
        EXPECT_EQ(probe_->signalCursor(), row.expected);
        // Ends this connection and its polling, so the next row begins with a new one.
        provider_->cancelConnection();
    }
    // Here the first signal page is already refused. The result is connection_failed, while the
    // same codes on the connection poll give expired.
    for (const int status : {404, 410}) {
        SCOPED_TRACE(status);
        service_->calls.clear();
        service_->script = [&](const ServiceCall& call) {
            if (call.op == "get_signals") return ServiceAnswer{status, {}, "gone"};
            return happyService(call, pollsLeft_, connectionPollsLeft_);
        };
        provider_->requestConnection("dev-1");
        // The second round cannot be satisfied by the first one's status, because
        // requestConnection replaces it at once with requesting_approval.
        ASSERT_TRUE(waitConnection("connection_failed"));
        EXPECT_EQ(provider_->status(), "signed_in");
        EXPECT_EQ(provider_->connectionId(), "C-1");
        // Polling is off: a stray step sends nothing.
        clock_ += 60'000;
        probe_->signalPollStep();
        QTest::qWait(100);
        EXPECT_EQ(service_->callsOf("get_signals").size(), 1);
    }
}

// Each ProviderFlow test runs once per mode, so a test that expects different waits or calls has
// to ask GetParam.
INSTANTIATE_TEST_SUITE_P(BothModes, ProviderFlow, ::testing::Values(Mode::LocalHttp, Mode::CloudFunction),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique within the suite.
                             return info.param == Mode::LocalHttp ? std::string("LocalHttp") : std::string("CloudFunction");
                         });

// The poll scheduler's waits in the cloud mode, with the jitter pinned.
TEST(ProviderPollScheduler, WaitsGrowShrinkAndStayInBounds) {
    KavoroAccountProvider provider;
    KavoroAccountProviderProbe probe(provider);
    // Nothing is sent to this endpoint by the calls below; the profile only selects the cloud
    // mode's waits.
    ASSERT_TRUE(provider.applyBackendProfile({"cloudFunction", "https://fn.test/api", 1}));
    QList<int> waits;
    double r = 0.5;
    // Reads r by reference, so a row changes the jitter just by assigning to it.
    provider.randomOverride = [&r] { return r; };
    provider.clockOverride = [] { return 0; };
    provider.timerStartOverride = [&waits](QTimer*, int ms) { waits << ms; };
    // From 2000 the delay doubles to 4000, 8000 and 16000, and 32000 is capped at 30000. Halving
    // then gives 15000, 7500 and 3750, and 1875 is raised to 2000.
    for (int i = 0; i < 5; ++i) probe.scheduleConnectionPoll(true, false);
    for (int i = 0; i < 5; ++i) probe.scheduleConnectionPoll(false, true);
    EXPECT_EQ(waits, (QList<int>{4000, 8000, 16000, 30000, 30000, 15000, 7500, 3750, 2000, 2000}));

    // The wait is the delay times 0.8 + 0.4 r, with r held between 0 and 1: 16000 gives 12800 at 0
    // and 19200 at 1. NaN counts as the middle. The bounds apply after the jitter, so 2000 x 0.8 =
    // 1600 becomes 2000 and 30000 x 1.2 = 36000 becomes 30000.
    struct Row {
        double r;
        int delay;
        int wait;
    } rows[] = {
        {0, 16000, 12800}, {1, 16000, 19200}, {2, 16000, 19200}, {-1, 16000, 12800},
        {std::nan(""), 16000, 16000}, {0, 2000, 2000}, {1, 30000, 30000},
    };
    for (const Row& row : rows) {
        waits.clear();
        r = row.r;
        // Sets the starting point directly, so no row depends on the delay an earlier one left
        // behind.
        probe.setConnectionPollDelay(row.delay);
        probe.scheduleConnectionPoll(false, false);
        ASSERT_EQ(waits.size(), 1);
        EXPECT_EQ(waits[0], row.wait) << row.r << " " << row.delay;
    }
    // A timer that fires 3 ms early is restarted for those 3 ms.
    qint64 now = 0;
    provider.clockOverride = [&now] { return now; };
    r = 0.5;
    probe.setConnectionPollDelay(2000);
    probe.scheduleConnectionPoll(false, false);
    // Drops the 2000 ms wait just scheduled, due at 0 + 2000, so the list below holds only the
    // restart.
    waits.clear();
    now = 1997;
    probe.connectionPollStep();
    EXPECT_EQ(waits, QList<int>{3});

    // The REST mode polls every 500 ms whatever happened.
    ASSERT_TRUE(provider.applyBackendProfile({"localHttp", "https://fn.test/api", 1}));
    provider.randomOverride = [] { return 0.5; };
    waits.clear();
    // The slow flag is set on purpose: it would have doubled the wait in the cloud mode.
    probe.scheduleConnectionPoll(true, false);
    EXPECT_EQ(waits, QList<int>{500});
    // The stored delay is not doubled to 4000 either, so slow answers leave no trace in this mode.
    EXPECT_EQ(probe.connectionPollDelay(), 2000);
}

// Covers what the provider decides by itself. No event loop runs here, so each effect must be
// visible as soon as the call returns.
TEST(ProviderObject, StartsSignedOutAndRefusesBadBackends) {
    KavoroAccountProvider provider;
    EXPECT_EQ(provider.status(), "signed_out");
    EXPECT_EQ(provider.connectionStatus(), "idle");
    EXPECT_TRUE(provider.qrImage().isNull());
    EXPECT_FALSE(provider.authenticated());
    EXPECT_TRUE(provider.coordinatorUrlChangeAllowed());
    // A UUID in text form: 32 hex digits and 4 hyphens. With the braces Qt adds by default it
    // would be 38.
    EXPECT_EQ(provider.deviceId().size(), 36);
    EXPECT_FALSE(provider.deviceId().contains('{'));

    QStringList errors;
    QObject::connect(&provider, &KavoroAccountProvider::errorOccurred, [&errors](const QString& w) { errors << w; });
    int changes = 0;
    QObject::connect(&provider, &KavoroAccountProvider::changed, [&changes] { ++changes; });
    const QString id = provider.deviceId();
    EXPECT_TRUE(provider.applyBackendProfile({"localHttp", "", 1}));  // the current one: nothing
    EXPECT_EQ(provider.deviceId(), id);
    EXPECT_EQ(changes, 0);
    // Plain HTTP is refused for this host but accepted for the loopback address below. A refused
    // profile changes nothing, so the device id stays.
    EXPECT_FALSE(provider.applyBackendProfile({"localHttp", "http://192.0.2.1/", 1}));
    EXPECT_EQ(errors, QStringList{"invalid_service_url"});
    EXPECT_EQ(provider.deviceId(), id);
    // Spaces around the address are tolerated.
    EXPECT_TRUE(provider.setCoordinatorUrl("  http://127.0.0.1:9/  "));
    EXPECT_NE(provider.deviceId(), id);
    // At least one signal is required; how many a backend change sends is left open.
    EXPECT_GE(changes, 1);
    // Not signed in: nothing is requested.
    provider.requestConnection("dev-1");
    EXPECT_EQ(errors.last(), "not_signed_in");
    provider.cancelConnection();
    // Cancelling with no connection open is no error and still moves the status on from idle.
    EXPECT_EQ(provider.connectionStatus(), "cancelled");
    provider.cancelLogin();
    EXPECT_EQ(provider.status(), "login_cancelled");
}

}  // namespace
