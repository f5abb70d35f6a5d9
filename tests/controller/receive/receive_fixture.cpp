/*
 * Runs a simulated device, its file service and the controller under test in one process, with
 * xclip as an outside process that pastes. An offer goes from the file service to the controller,
 * a clipboard read then starts the transfer, and the test compares the bytes that land on disk.
 * The X server is shared by the whole suite, while device, controller and temporary folders are
 * new for each test. Offers and reads need connect() first, and the event loop must keep running
 * while a read is open, since this process answers it.
 */
#include "receive_fixture.h"

#include <mbedtls/sha256.h>

#include <QCoreApplication>
#include <QDir>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>
#include <random>

#include "files/flat_json.h"
#include "clipboard/virtual_file_clipboard.h"

namespace koc::test {
namespace {

constexpr char kCode[] = "86420975";
constexpr int kWaitMs = 15000;

}  // namespace

PrivateXServer* ReceiveTest::server_ = nullptr;

// Either early return leaves no usable display, with server_ null or its display() empty; SetUp
// tests for both and skips.
void ReceiveTest::SetUpTestSuite() {
    if (qEnvironmentVariableIsEmpty("KOC_TEST_DISPLAY") || QStandardPaths::findExecutable("xclip").isEmpty()) return;
    server_ = new PrivateXServer;
    // The selection owner opens $DISPLAY; the clipboard is one per display, so this one is ours alone.
    if (server_->display().isEmpty()) return;
    qputenv("DISPLAY", server_->display().toLocal8Bit());
}

void ReceiveTest::TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
}

void ReceiveTest::SetUp() {
    // The skip returns before anything is built, yet TearDown still runs, hence its null checks.
    if (!server_ || server_->display().isEmpty()) GTEST_SKIP() << "no KOC_TEST_DISPLAY, xclip or private X server";
    ControllerTest::SetUp();
    ASSERT_TRUE(tmp_.isValid());
    savedTmpdir_ = qgetenv("TMPDIR");
    qputenv("TMPDIR", tmp_.path().toLocal8Bit());
    sim::SimDeviceConfig config;
    config.link.pairingCode = kCode;
    device_ = std::make_unique<sim::SimDevice>(std::move(config));
    files_ = std::make_unique<sim::SimFileService>(kCode, sim::SimFileOptions{});
    files_->serveOnControl(device_->server());
    ASSERT_TRUE(device_->start());
    ASSERT_TRUE(files_->start());
    // These values only reach the controller in connect(), so a test can still change a field
    // before calling it.
    timeouts_.authMs = 3000;
    timeouts_.receiveIdleMs = 5000;
    timeouts_.offerRequestMs = 8000;
    timeouts_.offerTransferMs = 8000;
    timeouts_.treePrepareMs = 800;
    timeouts_.treePendingMs = 800;
    controller_ = makeController();
    ASSERT_TRUE(controller_);
    platform::FileMount::Options mount;
    mount.root = mountRoot_.path().toStdString();
    // The path lies in a fresh, empty temporary folder, so no such device exists and the mount
    // cannot come up.
    if (!useFileMount()) mount.device = mountRoot_.path().toStdString() + "/no-fuse-device";
    controller_->setFileMountOptions(mount);
}

void ReceiveTest::TearDown() {
    // The controller goes first, while the service and device it talks to still exist.
    controller_.reset();
    if (files_) files_->stop();
    if (device_) device_->stop();
    if (server_) qputenv("TMPDIR", savedTmpdir_);
}

void ReceiveTest::connect(bool announce) {
    controller_->setFileTimeouts(timeouts_);
    ASSERT_TRUE(connectAndAuthenticate(*controller_, device_->port(), kCode, kWaitMs));
    peer_ = device_->waitForPeer(std::chrono::milliseconds(kWaitMs));
    ASSERT_TRUE(peer_);
    if (!announce) return;
    files_->announce(peer_);
    QTest::qWait(150);  // FILETOKEN reaches the controller
}

void ReceiveTest::reconnect() {
    ASSERT_NO_FATAL_FAILURE(ControllerTest::reconnect(*controller_, *device_, peer_, kCode, kWaitMs));
    files_->announce(peer_);
    QTest::qWait(150);
}

void ReceiveTest::offer(const sim::SimOffer& what) {
    // The spy must exist before the offer is sent, or an early signal would be missed. The count
    // is checked as well because the signal also fits a change down to zero.
    QSignalSpy accepted(controller_.get(), &SessionViewModel::pendingOfferChanged);
    files_->offer(what);
    EXPECT_TRUE(QTest::qWaitFor([&] { return accepted.count() > 0 && controller_->pendingOfferCount() > 0; }, kWaitMs));
}

std::unique_ptr<SpawnedProcess> ReceiveTest::offerFile(std::size_t size, const sim::SimPushFaults& push) {
    // Set before the offer, because the read at the end is what starts the push.
    files_->setPushFaults(push);
    sim::SimOffer what;
    what.files = {makeFile("1", "big.bin", size)};
    offer(what);
    return read("text/uri-list");
}

std::unique_ptr<SpawnedProcess> ReceiveTest::offerStallingFile(std::size_t size, std::size_t stallAfter) {
    sim::SimPushFaults stall;
    stall.stallAfterBytes = stallAfter;
    return offerFile(size, stall);
}

// Waits a fixed time instead of for a signal, so it also suits a body that yields no pending
// offer.
void ReceiveTest::rawOffer(const std::string& body) {
    files_->sendRawOffer(body);
    QTest::qWait(200);
}

std::unique_ptr<SpawnedProcess> ReceiveTest::read(const std::string& target) {
    auto p = std::make_unique<SpawnedProcess>();
    EXPECT_TRUE(p->start("xclip", {"-o", "-selection", "clipboard", "-t", target},
                         {"DISPLAY=" + server_->display().toStdString()}));
    return p;
}

// Blocking on the process alone would deadlock: xclip waits for an answer that this thread's event
// loop gives. So short waits of 5 ms alternate with event processing, and a last zero-length check
// catches an exit during the final pass.
bool ReceiveTest::finished(SpawnedProcess& p, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (p.waitForFinished(std::chrono::milliseconds(5))) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return p.waitForFinished(std::chrono::milliseconds(0));
}

QStringList ReceiveTest::cacheFolders() const {
    return QDir(tmp_.path()).entryList({"ko-recv-*"}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

QStringList ReceiveTest::pathsOf(const std::string& uriList) {
    QStringList out;
    for (const QByteArray& line : QByteArray::fromStdString(uriList).split('\n')) {
        const QByteArray uri = line.trimmed();
        if (!uri.isEmpty()) out << QUrl::fromEncoded(uri).toLocalFile();
    }
    return out;
}

bool ReceiveTest::ours() { return ui::VirtualFileClipboard::ownsSystemClipboard(); }

sim::SimPushFile ReceiveTest::makeFile(const std::string& id, const std::string& name, std::size_t size,
                                       const std::string& path) {
    sim::SimPushFile f{id, name, path, std::vector<std::uint8_t>(size), {}};
    // The seed depends only on size and id length, so content repeats from run to run: size 17
    // with id "1" gives 17 * 31 + 1 = 528. Files "1" and "2" of equal size therefore hold
    // identical bytes, and a hash cannot tell them apart.
    std::mt19937 random(static_cast<unsigned>(size * 31 + id.size()));
    for (auto& b : f.content) b = static_cast<std::uint8_t>(random());
    return f;
}

sim::SimOffer ReceiveTest::smallTree(bool itemsMode) {
    sim::SimOffer what;
    what.hasTree = true;
    what.tree.batch = itemsMode ? "t-items" : "t-dir";
    what.tree.root = "Album";
    what.tree.itemsMode = itemsMode;
    what.tree.dirs = {"a"};
    what.tree.files = {makeFile("1", "", 3000, "a/x.jpg"), makeFile("2", "", 9, "top.txt")};
    return what;
}

std::string ReceiveTest::sha256Of(const QByteArray& data) {
    std::uint8_t digest[32];
    // The final 0 selects SHA-256; 1 would select SHA-224.
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(data.constData()), static_cast<std::size_t>(data.size()),
                       digest, 0);
    return koc::digestHex(digest);
}

std::string ReceiveTest::sha256Of(const std::vector<std::uint8_t>& data) {
    return sha256Of(QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size())));
}

}  // namespace koc::test
