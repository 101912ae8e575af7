// ser2net started in the foreground for one test: it serves one serial port
// (the virtual board's pseudo-terminal) on a free TCP port of 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

namespace boardflash::testing {

// The installed ser2net, or an empty path.
std::filesystem::path ser2netProgram();

// A TCP port of 127.0.0.1 that nothing listens on at the moment.
std::uint16_t freeTcpPort();

struct Ser2netConfig {
    std::string device;      // the serial port it serves
    bool rfc2217 = true;     // telnet with the com port option, or raw TCP
    std::string banner;      // sent to every client on connecting, when not empty
};

class Ser2net {
public:
    // Writes the configuration into dir and starts ser2net; returns once it
    // listens. Throws std::runtime_error when it does not within a few seconds.
    Ser2net(const std::filesystem::path& dir, const Ser2netConfig& config);
    ~Ser2net();  // ends it, killing it when it does not end within a few seconds
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    std::uint16_t port() const { return port_; }
    // The port name that reaches the board through this server.
    std::string url() const;
    void kill();  // SIGKILL at once, as a crash or a pulled cable would end it

private:
    bool rfc2217_;
    std::uint16_t port_ = 0;
    std::atomic<pid_t> pid_{-1};
};

}  // namespace boardflash::testing
