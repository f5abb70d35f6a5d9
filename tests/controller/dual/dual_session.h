#pragma once
// A dual-screen session as the user has it, on the two offscreen screens of two_screens.json
// (LEFT, the primary, and RIGHT, both 1920x1080): the controller, the main window with its
// video element declared as the session view declares it, and the real DualScreenWindow,
// against a simulated device with two displays whose second one streams over a UDP endpoint
// of its own. The main stream goes over the device's UDP service too.

#include "controller/controller_fixture.h"

#include "device-sim/dual/sim_dual_display.h"
#include "device-sim/sim_device.h"
#include "device-sim/udp/service/sim_udp_service.h"
#include "device-sim/video/sim_video_service.h"
#include "locale/app_locale.h"
#include "media/remote_frame_provider.h"
#include "media/video_surface_item.h"

#include <QQmlEngine>
#include <QTest>
#include <QQuickWindow>
#include <QScreen>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace koc::test {

class DualSessionTest : public ControllerTest {
protected:
    static constexpr const char* kCode = "35792468";
    static constexpr int kWaitMs = 15000;  // every wait's deadline; never reached when things work

    void SetUp() override;
    void TearDown() override;

    // The device (its second display 2560x1440, streamed at 640x360), the controller and
    // both windows; the primary window hidden, to be placed and shown by the test.
    void startDevice(sim::DualScreenOptions control = {});
    // Connects with the dual screen switched on or off; true once authenticated.
    [[nodiscard]] bool connect(bool dualScreen = true);
    // Ends the session from the device's side: the connection is lost.
    void loseConnection();
    // Everything of one session, so that a table's next row starts afresh.
    void endSession();

    // The lines of these types the client sent, in order, as "TYPE|body".
    std::vector<std::string> sent(std::initializer_list<const char*> types) const;
    bool waitSent(std::initializer_list<const char*> types, std::size_t count);
    template <typename Pred>
    bool waitFor(Pred done, int timeoutMs = kWaitMs) {
        return QTest::qWaitFor(done, timeoutMs);
    }
    // Both windows full screen on the screens they are mapped to.
    bool waitPlaced(const char* primaryScreen = "LEFT", const char* secondScreen = "RIGHT");

    // Grabs the window until `pred` accepts the picture; the last grab.
    static QImage grabUntil(QQuickWindow& window, const std::function<bool(const QImage&)>& pred,
                            int timeoutMs = kWaitMs);
    static void keep(const QImage& image, const QString& name);
    static QString text(const char* key) { return AppLocale::lookup(QString::fromLatin1(key)); }
    static QScreen* screenNamed(const char* name);

    // Declared first, destroyed last: the device's hooks call into them.
    std::unique_ptr<sim::SimUdpService> udp_;
    std::shared_ptr<sim::SimDualDisplay> display2_;
    std::unique_ptr<sim::SimDevice> device_;
    std::unique_ptr<sim::SimVideoService> video1_;
    std::shared_ptr<sim::SimPeer> peer_;

    RemoteFrameProvider provider_;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<SessionViewModel> controller_;
    std::unique_ptr<QQuickWindow> primaryWindow_;
    std::unique_ptr<QQuickWindow> dualWindow_;
    VideoSurfaceItem* primarySurface_ = nullptr;
    VideoSurfaceItem* dualSurface_ = nullptr;
};

inline bool reddish(QRgb p) { return qRed(p) > 180 && qGreen(p) < 80 && qBlue(p) < 80; }
inline bool greenish(QRgb p) { return qGreen(p) > 180 && qRed(p) < 80 && qBlue(p) < 80; }
inline bool whitish(QRgb p) { return qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200; }
std::string describe(QRgb p);
// The grab's pixel at a point of the picture the surface draws, given as shares of its width
// and height; 0 outside the grab.
QRgb pictureAt(const QImage& grab, const VideoSurfaceItem& surface, double fx, double fy);

}  // namespace koc::test
