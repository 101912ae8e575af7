// The live page's pieces: the request heads it reads, the addresses --serve
// takes, the state it keeps from the stream's objects, and the server's
// bounds (a client that never reads, the 17th stream, a port in use, the
// methods and names it refuses).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "os/listen.h"
#include "serve/address.h"
#include "serve/http.h"
#include "serve/live_state.h"
#include "serve/server.h"

namespace boardflash {
namespace {

TEST(RequestHead, ReadsWhatTheServerNeedsAndRefusesTheRest) {
    struct Case {
        std::string bytes;
        HeadState state;
        std::string method, path, host;
    };
    // The expected results show that header names match without regard to case, the host is
    // trimmed and lowercased and loses its port and IPv6 brackets, the query is dropped from the
    // path, and bare LF line ends are accepted. A head with no blank line is incomplete. A
    // lowercase method, an absolute URL, a missing or non-HTTP version, or a header with no colon
    // is malformed. A head longer than requestHeadLimit is tooLarge, whether or not it ends.
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", HeadState::complete, "GET", "/", "127.0.0.1"},
        {"GET /events?x=1 HTTP/1.1\r\nhOsT:  LocalHost \r\nAccept: */*\r\n\r\n", HeadState::complete, "GET",
         "/events", "localhost"},
        {"HEAD /state.json HTTP/1.0\nHost: [::1]:80\n\n", HeadState::complete, "HEAD", "/state.json", "::1"},
        {"POST / HTTP/1.1\r\n\r\n", HeadState::complete, "POST", "/", ""},
        {"GET / HTTP/1.1\r\nHost: x\r\n", HeadState::incomplete, "", "", ""},
        {"", HeadState::incomplete, "", "", ""},
        {"get / HTTP/1.1\r\n\r\n", HeadState::malformed, "", "", ""},
        {"GET http://x/ HTTP/1.1\r\n\r\n", HeadState::malformed, "", "", ""},
        {"GET /\r\n\r\n", HeadState::malformed, "", "", ""},
        {"GET / SPDY/3\r\n\r\n", HeadState::malformed, "", "", ""},
        {"GET / HTTP/1.1\r\nno colon\r\n\r\n", HeadState::malformed, "", "", ""},
        {"GET / HTTP/1.1\r\nX: " + std::string(requestHeadLimit, 'a'), HeadState::tooLarge, "", "", ""},
        {"GET / HTTP/1.1\r\nX: " + std::string(requestHeadLimit, 'a') + "\r\n\r\n", HeadState::tooLarge, "", "", ""},
    };
    for (const Case& c : cases) {
        const HeadRead read = readRequestHead(c.bytes);
        // Only the first 60 bytes are printed, because the oversized cases run past the limit.
        EXPECT_EQ(read.state, c.state) << c.bytes.substr(0, 60);
        EXPECT_EQ(read.request.method, c.method) << c.bytes.substr(0, 60);
        EXPECT_EQ(read.request.path, c.path) << c.bytes.substr(0, 60);
        // For every state but complete, the request fields are expected to stay empty.
        EXPECT_EQ(read.request.host, c.host) << c.bytes.substr(0, 60);
    }
}

TEST(ServeAddress, LoopbackUnlessAnAddressIsGiven) {
    struct Case {
        std::string text, host;
        std::uint16_t port;
    };
    for (const Case& c : std::vector<Case>{{"8080", "127.0.0.1", 8080},
                                           {"0", "127.0.0.1", 0},
                                           {"0.0.0.0:80", "0.0.0.0", 80},
                                           {"localhost:65535", "localhost", 65535},
                                           {"[::1]:9000", "::1", 9000}}) {
        const ServeAddress address = parseServeAddress(c.text);
        EXPECT_EQ(address.host, c.host) << c.text;
        EXPECT_EQ(address.port, c.port) << c.text;
    }
    // The refused inputs cover a port past 65535, a sign, trailing letters, an empty host, an IPv6
    // address without brackets, brackets without a port, empty brackets and an empty port.
    for (const char* bad : {"", "x", "65536", "-1", "80a", ":80", "::1:80", "[::1]", "[]:80", "host:"}) {
        EXPECT_THROW(parseServeAddress(bad), std::invalid_argument) << bad;
    }
    // An IPv6 host gets its brackets back, so the result can be used directly as a URL authority.
    EXPECT_EQ(authority("::1", 80), "[::1]:80");
    EXPECT_TRUE(isLoopback("127.0.0.2"));
    EXPECT_FALSE(isLoopback("0.0.0.0"));
    // The loopback test is not a text-prefix match: a name that merely starts with "127" is not
    // loopback.
    EXPECT_FALSE(isLoopback("127example.com"));
}

// Parses one JSON text, used both to feed the state and to compare snapshot parts.
Json object(const std::string& text) {
    return Json::parse(text);
}

TEST(LiveState, FollowsAttemptsAndCountsPassesByHourAndFailuresByCode) {
    // Board a's label is HTML text, used to check that the snapshot passes it through unchanged.
    PlannedBoard a{"/dev/a", "B", "fw.bin", {}, 2, std::string("<img src=x>")};
    PlannedBoard b{"/dev/b", "B", "fw.bin", {}, 3, {}};
    // From 2026-12-17T14:59:59Z: the second pass falls into the next hour.
    LiveState state({a, b}, 1797519599.0, false);
    const std::string error = R"("error":{"code":"no_reply","step":"s","message":"m","hints":[]})";
    // In this stream /dev/a passes, /dev/b fails and then starts a retry that is refused three
    // times on frame 1, the unplanned /dev/c fails, and the unplanned /dev/d passes.
    for (const std::string& line : std::vector<std::string>{
             R"({"type":"begin","time":0.1,"port":"/dev/a","board":"B","image":"fw.bin","bytes":8192,"frames":2})",
             R"({"type":"begin","time":0.1,"port":"/dev/b","board":"B","image":"fw.bin","bytes":8192,"frames":2})",
             R"({"type":"progress","time":0.2,"port":"/dev/a","frame":1,"frames":2,"bytes":4096,"total":8192,"percent":50})",
             R"({"type":"end","time":0.5,"port":"/dev/a","result":"success","bytes":8192,"seconds":0.4})",
             R"({"type":"end","time":0.6,"port":"/dev/b","result":"fail","bytes":0,"seconds":0.5,)" + error + "}",
             R"({"type":"begin","time":0.7,"port":"/dev/b","board":"B","image":"fw.bin","bytes":8192,"frames":2})",
             R"({"type":"refused","time":0.8,"port":"/dev/b","frame":1,"refusals":3})",
             R"({"type":"end","time":9.0,"port":"/dev/c","result":"fail","bytes":0,"seconds":0,)" + error + "}",
             R"({"type":"end","time":9.5,"port":"/dev/d","result":"success","bytes":0,"seconds":0})",
         }) {
        state.take(object(line));
    }
    Json snapshot = state.snapshotFields();
    EXPECT_EQ(snapshot["started"], "2026-12-17T14:59:59.000Z");
    // Four boards: the two planned and the two unplanned ports. Done is 2 (a and d), failed is 1
    // (c only, because b's retry makes it active again), and active is 1 (b).
    EXPECT_EQ(snapshot["totals"], object(R"({"boards":4,"done":2,"failed":1,"active":1,"waiting":0})"));
    const Json& tiles = snapshot["boards"];
    EXPECT_EQ(tiles[0]["label"], "<img src=x>");
    // A successful end reports 100 percent even though the last progress said 50.
    EXPECT_EQ(tiles[0]["percent"], 100);
    EXPECT_EQ(tiles[1]["state"], "identifying");
    EXPECT_EQ(tiles[1]["attempt"], 2);
    EXPECT_EQ(tiles[1]["refusals"], 3);
    EXPECT_EQ(tiles[1]["error"]["code"], "no_reply");  // the last cause stays while the retry runs
    EXPECT_EQ(tiles[2]["port"], "/dev/c");  // a port the plan did not name gets a tile of its own
    // Failures are counted by code over all ends: b's first failure and c's failure give 2, even
    // though b is retrying.
    EXPECT_EQ(snapshot["pareto"], object(R"([{"code":"no_reply","count":2}])"));
    EXPECT_EQ(snapshot["hours"], object(R"([{"hour":"2026-12-17T14:00:00Z","passed":1},{"hour":"2026-12-17T15:00:00Z","passed":1}])"));
    // A summary object marks the run as ended.
    state.take(object(R"({"type":"summary","time":9.6,"boards":4,"done":2,"failed":2})"));
    EXPECT_TRUE(state.snapshotFields()["ended"]);
}

// A plain TCP client of the server under test.
class Client {
public:
    // The receive buffer is set before connect so that the smaller size already limits the
    // connection the server sees.
    explicit Client(std::uint16_t port, int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ~Client() { ::close(fd_); }

    void send(const std::string& text) const { EXPECT_EQ(::send(fd_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size())); }

    // What arrives until `until` is in it, the connection closes, or 3 s pass.
    std::string receive(const std::string& until = {}) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // got_ grows across calls, so a later receive also finds text that arrived in earlier
        // calls.
        while (std::chrono::steady_clock::now() < deadline && (until.empty() || got_.find(until) == std::string::npos)) {
            pollfd fd{fd_, POLLIN, 0};
            // Short 100 ms polls keep the 3 s deadline checked while nothing arrives.
            if (::poll(&fd, 1, 100) <= 0) {
                continue;
            }
            char bytes[65536];
            const ssize_t n = ::recv(fd_, bytes, sizeof bytes, 0);
            // Zero or an error from recv means the server closed the connection, or the connection
            // failed.
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got_.append(bytes, static_cast<std::size_t>(n));
        }
        return got_;
    }
    bool closed() const { return closed_; }

private:
    int fd_;
    std::string got_;
    bool closed_ = false;
};

// One request per connection; with no until text, receive returns at close or after 3 s.
std::string get(std::uint16_t port, const std::string& head) {
    Client client(port);
    client.send(head);
    return client.receive();
}

LiveFacts facts() {
    // One planned board, a function that always returns 1.0, and an empty yield source.
    return LiveFacts{{PlannedBoard{"/dev/a", "B", "fw.bin", {}, 0, {}}}, [] { return 1.0; }, {}};
}

TEST(LiveServer, AnswersReadsOnlyAndOnlyByTheLoopbacksNames) {
    // Port 0 lets the system pick the port; server.port() reports the one actually bound.
    LiveServer server(ServeAddress{"127.0.0.1", 0}, facts());
    const std::uint16_t port = server.port();
    struct Case {
        std::string head;
        std::string status;
    };
    // Only reads are allowed: other methods get 405. The Host must be a loopback name, with or
    // without a port, and a missing Host gets 403. An unknown path gets 404, an unparsable head
    // gets 400, and a 9000-byte header goes past the head limit and gets 431.
    for (const Case& c : std::vector<Case>{
             {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK"},
             {"GET /state.json HTTP/1.1\r\nHost: localhost:1\r\n\r\n", "HTTP/1.1 200 OK"},
             {"GET /yield.json HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 404"},
             {"POST /state.json HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 405"},
             {"DELETE / HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 405"},
             {"GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n", "HTTP/1.1 403"},
             {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 403"},
             {"nonsense\r\n\r\n", "HTTP/1.1 400"},
             {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
         }) {
        // Only the start of the status line is compared, because bodies and headers vary.
        EXPECT_EQ(get(port, c.head).substr(0, c.status.size()), c.status) << c.head.substr(0, 50);
    }
    const std::string state = get(port, "GET /state.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(state.find(R"("type":"snapshot")"), std::string::npos) << state;
}

TEST(LiveServer, TheYieldIsWhatTheSourceGives) {
    LiveFacts given = facts();
    given.yield = [] { return std::string(R"({"total":{}})"); };
    LiveServer server(ServeAddress{"127.0.0.1", 0}, given);
    const std::string answer = get(server.port(), "GET /yield.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    // The body is the last 12 bytes and matches the yield source's text exactly.
    EXPECT_EQ(answer.substr(answer.size() - 12), R"({"total":{}})");
}

TEST(LiveServer, APortInUseIsRefused) {
    LiveServer first(ServeAddress{"127.0.0.1", 0}, facts());
    try {
        // Binding a port that the first server holds must throw a ListenError whose message says
        // "in use".
        LiveServer second(ServeAddress{"127.0.0.1", first.port()}, facts());
        FAIL() << "a second server on one port";
    } catch (const ListenError& error) {
        EXPECT_NE(std::string(error.what()).find("in use"), std::string::npos) << error.what();
    }
}

const std::string events = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST(LiveServer, StreamsTheSnapshotThenEveryObjectAndTurnsAwayTheStreamBeyondTheLimit) {
    ServeLimits limits;
    limits.streams = 2;
    LiveServer server(ServeAddress{"127.0.0.1", 0}, facts(), limits);
    Client one(server.port());
    Client two(server.port());
    one.send(events);
    two.send(events);
    // Waiting for "\n\n" reads up to the end of the first event, which is the snapshot with
    // version 1.
    EXPECT_NE(one.receive("\n\n").find("data: {\"v\":1,\"type\":\"snapshot\""), std::string::npos);
    two.receive("\n\n");
    const std::string third = get(server.port(), events);
    // With the limit set to 2 streams, the third gets 503 while the first two stay open.
    EXPECT_EQ(third.substr(0, 12), "HTTP/1.1 503") << third;
    // The page itself is still served, and the streams go on.
    EXPECT_EQ(get(server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
    const std::string line = R"({"v":1,"type":"end","time":2,"port":"/dev/a","result":"success","bytes":1,"seconds":1})";
    // A flushed line written to lines() reaches every open stream as its own event, "data: " plus
    // the line and a blank line.
    server.lines() << line << '\n' << std::flush;
    EXPECT_NE(one.receive(line).find("data: " + line + "\n\n"), std::string::npos);
    EXPECT_NE(two.receive(line).find(line), std::string::npos);
}

TEST(LiveServer, AClientThatDoesNotReadIsDroppedWithoutSlowingThePublisher) {
    ServeLimits limits;
    limits.buffer = 64 * 1024;
    LiveServer server(ServeAddress{"127.0.0.1", 0}, facts(), limits);
    // The stuck client's small receive buffer fills quickly, and it reads nothing until publishing
    // is done.
    Client stuck(server.port(), 4096);
    Client reader(server.port());
    stuck.send(events);
    reader.send(events);
    reader.receive("\n\n");
    const std::string line = R"({"v":1,"type":"progress","time":2,"port":"/dev/a","frame":1,"frames":9,"bytes":1,"total":9,"percent":11,"pad":")" +
                             std::string(1000, 'x') + "\"}";
    // Far more than the stuck client's buffer and its socket's: no call
    // waits for the client (were one to, this loop would never end).
    for (int i = 0; i < 20000; ++i) {
        server.publish(line);
    }
    // Each receive waits up to 3 s; up to 20 more tries give the server time to close the stuck
    // connection.
    std::string got = stuck.receive();
    for (int i = 0; i < 20 && !stuck.closed(); ++i) {
        got = stuck.receive();
    }
    EXPECT_TRUE(stuck.closed()) << "still connected after " << got.size() << " bytes";
    // The client got less than everything that was published, so the server dropped it rather than
    // queue the whole output.
    EXPECT_LT(got.size(), std::size_t{20000} * line.size());
}

}  // namespace
}  // namespace boardflash
