// The built program against a server that never stops sending bytes that
// carry no data (telnet commands, a subnegotiation without end), before and
// after the com port negotiation: every wait ends at its bound, and Ctrl-C
// ends the run at once with the fail report.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "end_to_end.h"
#include "net/rfc2217.h"
#include "net/telnet.h"

namespace boardflash {
namespace {

using namespace telnet;

Bytes repeated(const Bytes& piece, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) {
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

struct Flood {
    const char* name;
    Bytes start;  // sent once before the flood
    Bytes piece;  // then as fast as the connection takes it
};

void PrintTo(const Flood& flood, std::ostream* os) {
    *os << flood.name;
}

// Pieces large enough that the connection never runs dry between two sends.
const Flood floods[] = {
    {"IacNop", {}, repeated(Bytes{iac, 241}, 32768)},
    {"IacDo5", {}, repeated(command(doo, 5), 21845)},
    {"IacSb44WithoutSe", Bytes{iac, sb, optComPort}, Bytes(65536, 'x')},
};

// A server on 127.0.0.1 for one client: it floods at once, or first agrees to
// the com port option and acknowledges every setting as asked, and floods
// from the purge of its buffers on. What the client sends is read and dropped.
class FloodingServer {
public:
    FloodingServer(Flood flood, bool negotiateFirst) : flood_(std::move(flood)), negotiate_(negotiateFirst) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FloodingServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    FloodingServer(const FloodingServer&) = delete;
    FloodingServer& operator=(const FloodingServer&) = delete;

    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

    // True once the flood has begun.
    bool flooding(double seconds) const {
        for (int i = 0; i < seconds * 100 && !flooding_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return flooding_;
    }

private:
    void serve() {
        pollfd waiting{listener_, POLLIN, 0};
        while (!stop_ && ::poll(&waiting, 1, 20) <= 0) {
        }
        if (stop_) {
            return;
        }
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            return;
        }
        Bytes out;  // what waits to be sent
        std::size_t sent = 0;
        Decoder decoder;
        flooding_ = !negotiate_;
        if (flooding_) {
            out = flood_.start;
        }
        while (!stop_) {
            if (flooding_ && sent == out.size()) {
                out = flood_.piece;
                sent = 0;
            }
            pollfd ready{client, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
            if (::poll(&ready, 1, 20) <= 0) {
                continue;
            }
            if ((ready.revents & POLLIN) != 0 && !takeIn(client, decoder, out)) {
                break;
            }
            if ((ready.revents & POLLOUT) != 0 && sent < out.size()) {
                const ssize_t n = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN) {
                    break;
                }
                sent += n > 0 ? static_cast<std::size_t>(n) : 0;
            }
        }
        ::close(client);
    }

    // Reads what the client sent; while negotiating, answers it. False once
    // the client is gone.
    bool takeIn(int client, Decoder& decoder, Bytes& out) {
        std::uint8_t buffer[4096];
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            return false;
        }
        if (n < 0 || flooding_) {
            return true;
        }
        Bytes data;
        std::vector<Command> commands;
        decode(decoder, std::span(buffer, static_cast<std::size_t>(n)), data, commands);
        for (const Command& c : commands) {
            Bytes answer;
            if (c.verb == will && c.option == optComPort) {
                answer = command(doo, optComPort);
            } else if (c.verb == sb && c.option == optComPort && !c.payload.empty()) {
                Bytes ack = c.payload;
                ack[0] = static_cast<std::uint8_t>(ack[0] + rfc2217::serverOffset);
                answer = subnegotiation(optComPort, ack);
            }
            out.insert(out.end(), answer.begin(), answer.end());
            if (c.verb == sb && !c.payload.empty() && c.payload[0] == rfc2217::purgeData) {
                out.insert(out.end(), flood_.start.begin(), flood_.start.end());
                flooding_ = true;
            }
        }
        return true;
    }

    Flood flood_;
    bool negotiate_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> flooding_{false};
};

class FloodedRun : public EndToEnd, public ::testing::WithParamInterface<Flood> {};

// The opening fails at the negotiation's bound: the 1 s pause, then 5 s.
TEST_P(FloodedRun, DuringTheNegotiationEndsAtItsBound) {
    const std::string url = image(1000);
    FloodingServer server(GetParam(), false);
    const Outcome run = testing::run(args(server.url(), "115200", "Board1", url));
    EXPECT_EQ(testing::withoutSeconds(run.out),
              banner(server.url(), "115200", "Board1") + fileLines(server.url(), url, 1000) +
                  report(" | 0%", 0, url, false));
    EXPECT_EQ(run.status, 1);
    EXPECT_GE(run.seconds, 6.0);
    // The fault was a flood that kept the negotiation going for a minute; the
    // bound leaves a sanitized build on a loaded machine room past the 6 s.
    EXPECT_LT(run.seconds, 20.0);
}

// Ctrl-C while the flood comes, before the port is set up and while the
// board's echo is awaited: the run ends within a fraction of a second.
TEST_P(FloodedRun, CtrlCEndsItAtOnce) {
    const std::string url = image(1000);
    for (const bool negotiateFirst : {false, true}) {
        SCOPED_TRACE(negotiateFirst ? "after the negotiation" : "during the negotiation");
        FloodingServer server(GetParam(), negotiateFirst);
        testing::Child program = testing::start(args(server.url(), "115200", "Board1", url));
        ASSERT_TRUE(server.flooding(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(program.pid, SIGINT);
        const Outcome run = testing::finish(program, 30);  // its seconds count from the Ctrl-C
        EXPECT_EQ(testing::withoutSeconds(run.out),
                  banner(server.url(), "115200", "Board1") + fileLines(server.url(), url, 1000) +
                      (negotiateFirst ? writingLines(url, 1000) : "") + report(" | 0%", 0, url, false));
        EXPECT_EQ(run.status, 1);
        // Within a second on a quiet machine. The fault was a run deaf to
        // Ctrl-C until a bound ended it: the negotiation's, 4.7 s after the
        // signal at the earliest, or the answer's 8 s. 3.5 s tells the two
        // apart with room for a sanitized build on a loaded machine.
        EXPECT_LT(run.seconds, 3.5);
    }
}

INSTANTIATE_TEST_SUITE_P(Floods, FloodedRun, ::testing::ValuesIn(floods),
                         [](const auto& info) { return std::string(info.param.name); });

// After the negotiation the board's echo is awaited for its 8 s, as on a
// silent line: the run ends after the 1 s pause, the deadline and at most
// one read window.
TEST_F(EndToEnd, AFloodAfterTheNegotiationEndsAtTheAnswerDeadline) {
    const std::string url = image(1000);
    FloodingServer server(floods[1], true);
    const Outcome run = testing::run(args(server.url(), "115200", "Board1", url));
    EXPECT_EQ(testing::withoutSeconds(run.out),
              banner(server.url(), "115200", "Board1") + fileLines(server.url(), url, 1000) +
                  writingLines(url, 1000) + report(" | 0%", 0, url, false));
    EXPECT_EQ(run.status, 1);
    EXPECT_GE(run.seconds, 9.0);
    EXPECT_LT(run.seconds, 20.0);  // not the minute a flood that kept the wait going would take
}

}  // namespace
}  // namespace boardflash
