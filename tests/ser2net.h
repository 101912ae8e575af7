// ser2net started in the foreground for one test: it serves one serial port
// (the virtual board's pseudo-terminal) on a free TCP port of 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

namespace boardflash::testing {

// The installed ser2net, or an empty path.
std::filesystem::path ser2netProgram();

// A TCP port of 127.0.0.1 that nothing listens on at the moment.
std::uint16_t freeTcpPort();

struct Ser2netConfig {
    std::string device;      // the serial port it serves
    bool rfc2217 = true;     // telnet with the com port option, or raw TCP
    std::string banner;      // sent to every client on connecting, when not empty
    bool kickOldUser = true; // a second client takes the port; false: it is told "Port already in use"
};

// A TCP connection of the test's own, closed with the object.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    ~Socket();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Connected to 127.0.0.1 at the port; throws std::runtime_error when not.
Socket connectLocal(std::uint16_t port);

// A listener on 127.0.0.1 that accepts every connection and closes it at
// once, as a server that is no board's would.
class ClosingListener {
public:
    ClosingListener();
    ~ClosingListener();
    ClosingListener(const ClosingListener&) = delete;
    ClosingListener& operator=(const ClosingListener&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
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
