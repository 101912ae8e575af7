/*
 * Starts ser2net as a child process for one test and offers small loopback socket helpers around
 * it. The Ser2net constructor takes a port from freeTcpPort, writes a YAML configuration and a log
 * path into the given folder, spawns the program found by ser2netProgram, then polls the kernel's
 * TCP table through listening until the port shows up or the child exits. Each failed start is
 * retried on a new port, up to three times. Teardown sends SIGTERM and falls back to kill, which
 * sends SIGKILL and reaps the child. Socket owns one descriptor, and ClosingListener runs a thread
 * that accepts and closes clients until its destructor shuts the socket down.
 */
#include "ser2net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

// Passed to posix_spawn so ser2net inherits the test's environment.
extern char** environ;

namespace boardflash::testing {

namespace fs = std::filesystem;

namespace {

// Whether something listens on 127.0.0.1:port, from the kernel's table, so
// that no probing connection makes ser2net open the board's port.
bool listening(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    // The table prints addresses as uppercase hex, and the port takes four digits, so port 8080 is
    // searched for as "0100007F:1F90".
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        // Only the first four columns are read: slot, local address, remote address and state; the
        // rest of each line is ignored.
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") {
            return true;
        }
    }
    return false;
}

// A YAML string in double quotes; control characters as escapes.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Polls waitpid every 10 ms and returns true once the child is reaped; the do-while checks at
// least once even when seconds is zero.
bool exited(pid_t pid, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

}  // namespace

fs::path ser2netProgram() {
    for (const char* path : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

std::uint16_t freeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port comes from binding to port 0, and closing the socket frees it again, so another
    // process may take it before ser2net binds; the constructor retries for that reason.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("no free TCP port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        // The moved-from object is left holding -1, so its destructor closes nothing.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Socket connectLocal(std::uint16_t port) {
    // The Socket owns the descriptor before the check, so a failed connect closes it when the
    // exception unwinds; a failed socket call leaves -1, which the destructor skips.
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (socket.fd() < 0 || ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect to 127.0.0.1 port " + std::to_string(port));
    }
    return socket;
}

ClosingListener::ClosingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // The thread keeps a copy of the descriptor; its loop ends only when accept fails, which the
    // destructor causes with shutdown.
    thread_ = std::thread([fd = fd_] {
        for (int client; (client = ::accept(fd, nullptr, nullptr)) >= 0;) {
            ::close(client);
        }
    });
}

ClosingListener::~ClosingListener() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    // The thread is joined before the descriptor is closed, so accept never runs on a closed or
    // reused descriptor number.
    thread_.join();
    ::close(fd_);
}

Ser2net::Ser2net(const fs::path& dir, const Ser2netConfig& config) : rfc2217_(config.rfc2217) {
    const fs::path program = ser2netProgram();
    // A port taken by another test between the check and the start makes
    // ser2net give up; another port is tried then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = freeTcpPort();
        const fs::path file = dir / ("ser2net-" + std::to_string(port_) + ".yaml");
        std::ofstream yaml(file);
        yaml << "%YAML 1.1\n---\n"
             << "connection: &board\n"
             << "  accepter: " << (rfc2217_ ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1," << port_ << "\n"
             << "  connector: serialdev," << config.device << ",9600n81,local\n"
             << "  options:\n"
             << "    chardelay: false\n"
             << "    mdns: false\n"
             << "    kickolduser: " << (config.kickOldUser ? "true" : "false") << "\n";
        if (!config.banner.empty()) {
            yaml << "    banner: " << quoted(config.banner) << "\n";
        }
        yaml.close();

        // -n: in the foreground; -u: no UUCP lock files in the system's folders.
        const std::string log = (dir / ("ser2net-" + std::to_string(port_) + ".log")).string();
        // argv points into the strings in args, so args must outlive the posix_spawn call.
        std::vector<std::string> args{program.string(), "-n", "-d", "-u", "-c", file.string()};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input comes from /dev/null, standard output goes to a per-port log that is
        // truncated on each start, and standard error is a copy of standard output, so both
        // streams land in one file.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        pid_ = pid;
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            throw std::runtime_error("cannot start " + program.string());
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            if (listening(port_)) {
                return;
            }
            // A child that already exited is reaped here; pid_ becomes -1 so kill below never
            // signals a reaped process id, and the loop moves on to the next attempt.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A child that is still running but not listening after 5 s is killed and reaped before a
        // new port is tried.
        if (pid_ > 0) {
            kill();
        }
    }
    // Reached after three failed attempts; each attempt's log stays in dir under its own port
    // number.
    throw std::runtime_error("ser2net does not listen; see its log in " + dir.string());
}

Ser2net::~Ser2net() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // exited also reaps the child; if it has not ended within 5 s, kill sends SIGKILL and
        // waits for it.
        if (!exited(pid_, 5)) {
            kill();
        }
    }
}

std::string Ser2net::url() const {
    return (rfc2217_ ? "rfc2217://127.0.0.1:" : "socket://127.0.0.1:") + std::to_string(port_);
}

void Ser2net::kill() {
    // The atomic exchange lets only one caller take the pid, so the child is signalled and reaped
    // at most once, even when the destructor and a direct call both reach here.
    if (const pid_t pid = pid_.exchange(-1); pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace boardflash::testing
