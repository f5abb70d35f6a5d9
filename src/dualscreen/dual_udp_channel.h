#pragma once
// Stream 1's channel on this platform: the program's UDP media channel behind the face the
// dual-screen stream drives.

#include "dualscreen/dual_stream_channel.h"

namespace koc::dualscreen {

DualChannelFactory udpChannelFactory();

}  // namespace koc::dualscreen
