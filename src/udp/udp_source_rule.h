#pragma once
// Which datagrams may speak for the device on a UDP media path: only those from the device's
// host, from any of its ports (a device may answer from another socket than the one it
// listens on). The media channel and the reachability probe apply the same rule, so a device
// whose replies the channel would drop never passes the probe.

#include <netinet/in.h>

namespace koc::udp {

inline bool fromDeviceHost(const sockaddr_in& from, const sockaddr_in& device) {
    return from.sin_family == AF_INET && from.sin_addr.s_addr == device.sin_addr.s_addr;
}

}  // namespace koc::udp
