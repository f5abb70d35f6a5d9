#pragma once
// What a test sees of its simulated device's connection: the lines the client sent to it, and
// waits that run the GUI thread's events. Shared by the fixtures that connect the whole
// controller and those that connect one feature.

#include "controller/sent_lines.h"
#include "device-sim/sim_peer.h"
#include "locale/app_locale.h"

#include <QTest>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace koc::test {

class DeviceLines {
protected:
    static constexpr int kWaitMs = 10000;  // every wait's deadline; never reached when things work

    // The lines of the given types the client sent so far, in order, as "TYPE|body".
    std::vector<std::string> sent(std::initializer_list<const char*> types) const { return sentLines(*peer_, types); }

    // Waits, running the GUI thread's events, until `count` lines of those types arrived.
    bool waitSent(std::initializer_list<const char*> types, std::size_t count) {
        return waitSentLines(*peer_, types, count, kWaitMs);
    }

    // Runs the GUI thread's events until `done` holds.
    template <typename Pred>
    bool waitFor(Pred done) {
        return QTest::qWaitFor(done, kWaitMs);
    }

    static QString text(const char* key) { return AppLocale::lookup(QString::fromLatin1(key)); }

    // The device's side of the connection under test.
    std::shared_ptr<sim::SimPeer> peer_;
};

}  // namespace koc::test
