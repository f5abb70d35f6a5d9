#pragma once
// What a client sent to a simulated device: the lines of some types, in order, as "TYPE|body".

#include "device-sim/sim_device.h"

#include <QTest>

#include <initializer_list>
#include <string>
#include <vector>

namespace koc::test {

inline std::vector<std::string> sentLines(const sim::SimPeer& peer, std::initializer_list<const char*> types) {
    std::vector<std::string> out;
    for (const auto& line : peer.lines()) {
        for (const char* type : types) {
            if (line.type == type) out.push_back(line.type + "|" + line.payload);
        }
    }
    return out;
}

// Waits, running the GUI thread's events, until `count` lines of those types arrived; false
// after waitMs.
inline bool waitSentLines(const sim::SimPeer& peer, std::initializer_list<const char*> types, std::size_t count,
                          int waitMs) {
    return QTest::qWaitFor([&] { return sentLines(peer, types).size() >= count; }, waitMs);
}

}  // namespace koc::test
