/*
 * Runs a real account provider against a local fake service and decides each answer from fields
 * that the tests set. A request from the provider reaches service_, which calls the script lambda,
 * and answer() picks the reply by operation name from the fields' values at that moment. reset()
 * puts the fields back to their defaults, drops the recorded calls and swaps in a new provider, so
 * the constructor uses it for the first set-up too. callCount and lastTarget read the service's
 * record of calls.
 */
#include "account_service.h"

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QPainter>
#include <utility>

#include "crossnet/kavoro_account_provider.h"

using koc::crossnet::KavoroAccountProvider;
using koc::test::FakeCoordinator;
using koc::test::ServiceAnswer;
using koc::test::ServiceCall;

namespace {

// Two well-formed 43-character tokens (the last character leaves no unused bits set).
const QString kSessionToken = QString(42, 's') + QLatin1Char('A');
const QString kDeviceToken = QString(42, 'd') + QLatin1Char('A');

// A null picture or a failed encoding gives an empty string, not a URL without data.
QString pngDataUrl(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return {};
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

// A picture that looks like what the service sends: 29 x 29 modules of 8 px with the three
// finder squares, a fixed scatter of data modules and a quiet zone of 4 modules.
QImage qrPicture() {
    constexpr int kModules = 29, kScale = 8, kQuiet = 4;
    // Each side is (29 + 2 x 4) x 8 = 296 px.
    QImage image((kModules + 2 * kQuiet) * kScale, (kModules + 2 * kQuiet) * kScale, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    const auto module = [&](int x, int y) {
        painter.fillRect((x + kQuiet) * kScale, (y + kQuiet) * kScale, kScale, kScale, Qt::black);
    };
    // 8 modules, not 7: the extra row and column keep the white separator beside each finder free
    // of data.
    const auto inFinder = [](int x, int y) {
        return (x < 8 && y < 8) || (x >= kModules - 8 && y < 8) || (x < 8 && y >= kModules - 8);
    };
    quint32 seed = 0x2545f491u;
    for (int y = 0; y < kModules; ++y) {
        for (int x = 0; x < kModules; ++x) {
            // Unsigned arithmetic wraps at 2^32, so the scatter is the same on each run. Bit 28 is
            // tested because the low bits of such a generator repeat after short cycles.
            seed = seed * 1664525u + 1013904223u;
            if (!inFinder(x, y) && (seed >> 28) % 2 == 1) module(x, y);
        }
    }
    // The corners lie at 0 and 29 - 7 = 22. Each finder is a black outer ring and a 3 x 3 core;
    // the white ring between them is left undrawn.
    for (const QPoint corner : {QPoint(0, 0), QPoint(kModules - 7, 0), QPoint(0, kModules - 7)}) {
        for (int y = 0; y < 7; ++y) {
            for (int x = 0; x < 7; ++x) {
                const bool ring = x == 0 || y == 0 || x == 6 || y == 6;
                const bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
                if (ring || core) module(corner.x() + x, corner.y() + y);
            }
        }
    }
    return image;
}

}  // namespace

AccountService::AccountService(QObject* parent) : QObject(parent), service_(FakeCoordinator::Mode::LocalHttp) {
    if (!service_.ready()) qFatal("the fake coordination service did not start: %s", qPrintable(service_.error()));
    // Set before reset() makes the first provider, so that no request from it can arrive without a
    // script.
    service_.script = [this](const ServiceCall& call) { return answer(call); };
    reset();
}

// Defined here, where the provider's type is complete, because the unique_ptr has to delete it and
// the header only forward-declares it. provider_ is declared after service_ and so is destroyed
// first.
AccountService::~AccountService() = default;

// The object stays owned here and the pointer dies with the next reset(); providerChanged tells
// readers to fetch the new one.
QObject* AccountService::provider() const { return provider_.get(); }

QString AccountService::endpoint() const { return service_.profile().endpoint; }

QString AccountService::qrDataUrl() const { return provider_ ? pngDataUrl(provider_->qrImage()) : QString(); }

void AccountService::reset() {
    createQr_ = true;
    scanApproved_ = false;
    displayName_ = QStringLiteral("Ada Lovelace");
    devices_ = {QVariantMap{{"deviceId", "pc-office"}, {"name", "Office PC"}, {"platform", "windows"}, {"online", true}},
                QVariantMap{{"deviceId", "tab-1"}, {"name", "Living-room tablet"}, {"platform", "vavezoz"}, {"online", true}},
                QVariantMap{{"deviceId", "pc-2"}, {"name", "Studio PC"}, {"platform", "vavezoz"}, {"online", false}}};
    targetAnswer_ = QStringLiteral("pending");
    service_.calls.clear();
    emit scriptChanged();
    // The old provider goes only after its readers have moved to the new one.
    const std::unique_ptr<KavoroAccountProvider> old = std::exchange(provider_, std::make_unique<KavoroAccountProvider>());
    connect(provider_.get(), &KavoroAccountProvider::changed, this, &AccountService::qrChanged);
    emit providerChanged();
    emit qrChanged();
}

int AccountService::callCount(const QString& op) const { return int(service_.callsOf(op).size()); }

QString AccountService::lastTarget() const {
    const QList<ServiceCall> created = service_.callsOf(QStringLiteral("create_connection"));
    return created.isEmpty() ? QString() : created.last().args.value("targetDeviceId").toString();
}

// Nothing is remembered between calls: while scanApproved_ is true each poll_qr is approved, and
// an unknown operation gets 404.
ServiceAnswer AccountService::answer(const ServiceCall& call) {
    const QString& op = call.op;
    if (op == "create_qr") {
        if (!createQr_) return {503, {}, "service_unavailable"};
        return {200, {{"loginId", "L-1"}, {"qrImageDataUrl", pngDataUrl(qrPicture())}, {"qrUrl", "https://id.kavoro.test/qr/L-1"},
                      {"expiresInMs", 600000}, {"pollIntervalMs", 1000}}};
    }
    if (op == "poll_qr") {
        if (!scanApproved_) return {200, {{"status", "pending"}}};
        return {200, {{"status", "approved"}, {"sessionToken", kSessionToken}, {"expiresInMs", 3600000},
                      {"user", QJsonObject{{"displayName", displayName_}}}}};
    }
    if (op == "register_device") return {201, {{"deviceId", call.args.value("deviceId")}, {"deviceToken", kDeviceToken}}};
    if (op == "list_devices") return {200, {{"devices", QJsonArray::fromVariantList(devices_)}}};
    if (op == "create_connection") return {200, {{"connectionId", "C-1"}}};
    if (op == "get_connection") return {200, {{"status", targetAnswer_}}};
    if (op == "heartbeat" || op == "logout" || op == "cancel_qr" || op == "cancel_connection") return {200, {}};
    return {404, {}, "not_found"};
}
