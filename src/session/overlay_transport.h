#pragma once
// A plain TcpTransport to a local tunnel that a tunnel provider opens. No provider exists in
// this version, so connect fails; the shape is kept for the session transport switch.

#include <cstdint>
#include <string>

#include "session/tcp_transport.h"

namespace koc::crossnet {

class IOverlayTunnelProvider {
public:
    virtual ~IOverlayTunnelProvider() = default;
    // 0 on success: `handle`, the local port on 127.0.0.1, and a line (at most 64
    // characters) that must be the first thing written on the tunnel.
    virtual int openTunnel(const std::string& host, std::uint16_t port, int timeoutMs, std::uint64_t& handle,
                           std::uint16_t& localPort, std::string& line) = 0;
    virtual void closeTunnel(std::uint64_t handle, std::uint64_t flag) = 0;
};

class OverlayTransport : public ITransport {
public:
    explicit OverlayTransport(IOverlayTunnelProvider* provider = nullptr) : provider_(provider) {}
    ~OverlayTransport() override;

    int connect(const std::string& host, std::uint16_t port) override;
    void close() override;
    int send(const std::uint8_t* data, std::size_t length, bool flag) override { return tcp_.send(data, length, flag); }
    void setOnData(DataCallback callback) override { tcp_.setOnData(std::move(callback)); }
    void setOnState(StateCallback callback) override { tcp_.setOnState(std::move(callback)); }
    bool isConnected() override;
    std::uint8_t kind() override { return 0; }

private:
    void closeTunnel();

    TcpTransport tcp_;  // plain TCP: the tunnel carries its own security
    IOverlayTunnelProvider* provider_;
    std::mutex lock_;  // guards the tunnel fields below
    std::uint64_t tunnelHandle_ = 0;
    std::uint64_t tunnelFlag_ = 0;
    std::uint16_t localPort_ = 0;
    bool tunnelOpen_ = false;
    std::string host_;
    std::uint16_t port_ = 0;
};

}  // namespace koc::crossnet
