#pragma once
// A device with two displays, the primary one first and current, and the given answer to
// SELECT_DISPLAY: what the display-choice tests, whole controller and feature alone, connect to.

#include "device-sim/sim_device.h"

namespace koc::test {

inline sim::SimDeviceConfig twoDisplays(sim::ControlAnswer answer = sim::ControlAnswer::Reply) {
    sim::SimDeviceConfig config;
    config.info.displays = {{7, "Left", 1600, 900, 0, 0, true}, {9, "", 1280, 1024, 1600, 0, false}};
    config.info.targetDisplayId = 42;  // names no display: the primary one is current
    config.controls.displays = config.info.displays;
    config.controls.selectDisplay = answer;
    return config;
}

}  // namespace koc::test
