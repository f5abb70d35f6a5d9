#pragma once
// A connected controller and a simulated device with a file service, the selection owner on
// an X server of this executable's own (DISPLAY points there; Qt itself stays offscreen), the
// receive cache under a temporary folder of the test's own, and xclip as the paste target.

#include "controller/controller_fixture.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>
#include <memory>

#include "device-sim/sim_device.h"
#include "device-sim/sim_file_service.h"
#include "support/private_x_server.h"
#include "support/spawned_process.h"

// A receive opens its progress window, a Qt Quick view that Qt loads on a thread of its own:
// neither Qt Quick nor glib is instrumented, so their hand-offs show as races under
// ThreadSanitizer. The tests that receive skip there; the worker, the connection, the chunk
// writer and the selection owner run under it in their own tests, and these run under the
// normal and the address-sanitizer runs.
#if defined(__SANITIZE_THREAD__)
#define SKIP_RECEIVE_UNDER_TSAN() GTEST_SKIP() << "the progress window's Qt Quick under ThreadSanitizer"
#else
#define SKIP_RECEIVE_UNDER_TSAN() (void)0
#endif

namespace koc::test {

class ReceiveTest : public ControllerTest {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;
    // Offers served from a file mount of the test's own; without it (the default here) the
    // controller keeps the pull-first path of a machine where the mount cannot be used.
    virtual bool useFileMount() const { return false; }

    // Connects the controller to the device and, when asked, announces the file service.
    void connect(bool announce = true);
    // The connection drops; the controller connects again and the file service is announced.
    void reconnect();
    // The device's user copies `offer`: CLIPFILE_OFFER reaches the controller.
    void offer(const sim::SimOffer& what);
    void rawOffer(const std::string& body);
    // The device offers one file of `size` bytes ("big.bin") that it pushes with `push`; a
    // read of the clipboard as text/uri-list has started its transfer.
    std::unique_ptr<SpawnedProcess> offerFile(std::size_t size, const sim::SimPushFaults& push);
    // The same, with a push that stops after `stallAfter` bytes.
    std::unique_ptr<SpawnedProcess> offerStallingFile(std::size_t size, std::size_t stallAfter);

    // xclip reading the clipboard as `target`, started now.
    std::unique_ptr<SpawnedProcess> read(const std::string& target);
    // Waits, spinning the event loop (the controller answers the read there), until `p`
    // ends; false at the time-out.
    static bool finished(SpawnedProcess& p, int ms = 15000);
    // The receive-cache folders of the test's temporary folder.
    QStringList cacheFolders() const;
    // The local paths of a text/uri-list answer.
    static QStringList pathsOf(const std::string& uriList);
    // The clipboard's X owner is an offer of this process.
    static bool ours();

    static sim::SimPushFile makeFile(const std::string& id, const std::string& name, std::size_t size,
                                     const std::string& path = {});
    // A tree of one folder and two small files: "Album" with a/x.jpg and top.txt.
    static sim::SimOffer smallTree(bool itemsMode);
    static std::string sha256Of(const QByteArray& data);
    static std::string sha256Of(const std::vector<std::uint8_t>& data);

    QTemporaryDir tmp_;  // the controller's temporary location
    QTemporaryDir mountRoot_;  // where the file mount's folder is made
    QByteArray savedTmpdir_;
    std::unique_ptr<sim::SimDevice> device_;
    std::unique_ptr<sim::SimFileService> files_;
    std::unique_ptr<SessionViewModel> controller_;
    std::shared_ptr<sim::SimPeer> peer_;
    koc::FileTimeouts timeouts_;

    static PrivateXServer* server_;
};

}  // namespace koc::test
