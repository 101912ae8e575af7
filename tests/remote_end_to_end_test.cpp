// The built program against the virtual board served by ser2net on
// 127.0.0.1, through both remote port forms: the same console output and
// exit status as on a local port, the same bytes on the board's wire.
#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>

#include "end_to_end.h"
#include "protocol/frame.h"
#include "ser2net.h"
#include "virtual_board.h"

extern char** environ;

namespace boardflash {
namespace {

class RemoteBoard : public EndToEnd {
protected:
    void SetUp() override {
        if (testing::ser2netProgram().empty()) {
            GTEST_SKIP() << "ser2net is not installed (scripts/setup.sh ser2net)";
        }
        EndToEnd::SetUp();
    }

    // Every byte value, long runs of 0xFF (the telnet escape byte) and a
    // whole data frame of them.
    std::string telnetHostileImage() {
        std::vector<std::uint8_t> data;
        for (int round = 0; round < 12; ++round) {
            for (int v = 0; v < 256; ++v) {
                data.push_back(static_cast<std::uint8_t>(v * 7 + round));
            }
            data.insert(data.end(), static_cast<std::size_t>(round * 40), 0xFF);
        }
        data.insert(data.end(), 2 * 4096 + 300, 0xFF);
        const fs::path path = dir / "fw.bin";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
        return path.string();
    }
};

// What the board must see for a successful upload of `data`, byte for byte.
std::vector<std::uint8_t> uploadOnTheWire(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> wire;
    const auto add = [&wire](const Bytes& frame) { wire.insert(wire.end(), frame.begin(), frame.end()); };
    add(packet(text("Board"), 5, 0));
    const Bytes size{static_cast<std::uint8_t>(data.size() >> 24), static_cast<std::uint8_t>(data.size() >> 16),
                     static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
    add(packet(size, 4, 1));
    add(packet(text("begin:"), 6, 2));
    for (std::size_t offset = 0, k = 0; offset < data.size(); offset += 4096, ++k) {
        const std::size_t n = std::min<std::size_t>(4096, data.size() - offset);
        add(packet(std::span(data).subspan(offset, n), n, static_cast<std::uint8_t>(4 + k % 252)));
    }
    add(packet(text("end."), 4, 3));
    return wire;
}

TEST_F(RemoteBoard, UploadsThroughEitherForm) {
    struct Case {
        bool rfc2217;
        std::string banner;
        speed_t lineSpeed;  // the board's line during the upload
    };
    // The telnet form sets the speed and drops the server's banner; the raw
    // form keeps the server's own 9600 and must have no banner.
    const Case cases[] = {{true, "Welcome to the rack \"7\"\r\n", B57600}, {false, "", B9600}};
    const std::string url = telnetHostileImage();
    const auto data = contents(url);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rfc2217 ? "rfc2217" : "socket");
        std::atomic<vboard::VirtualBoard*> boardSeen{nullptr};
        std::optional<termios> line;
        vboard::Script script;
        script.onFrame = [&](const std::string& selector) {
            if (selector == "data:1") {
                line = boardSeen.load()->lineSettings();
            }
        };
        vboard::VirtualBoard board(script);
        boardSeen = &board;
        testing::Ser2net server(dir, {board.portPath(), c.rfc2217, c.banner});

        const Outcome run = testing::run(args(server.url(), "57600", "Board1", url));
        EXPECT_EQ(testing::withoutSeconds(run.out),
                  banner(server.url(), "57600", "Board1") + fileLines(server.url(), url, data.size()) +
                      writingLines(url, data.size()) + report("#### | 100%", data.size(), url, true));
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
        ASSERT_TRUE(board.waitFinished(5));
        EXPECT_EQ(board.image(), data);
        EXPECT_EQ(board.wire(), uploadOnTheWire(data));  // nothing of telnet reaches the board
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(cfgetospeed(&*line), c.lineSpeed);
        EXPECT_EQ(line->c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
    }
}

// The options board farms put in the URL: the upload is the same.
TEST_F(RemoteBoard, UploadsWithTheOptionsOfBoardFarmUrls) {
    const std::string url = image(10000);
    vboard::VirtualBoard board(vboard::Script{});
    testing::Ser2net server(dir, {board.portPath(), true, ""});
    const std::string port = server.url() + "?ign_set_control&timeout=5";
    const Outcome run = testing::run(args(port, "115200", "Board1", url));
    EXPECT_EQ(testing::withoutSeconds(run.out), banner(port, "115200", "Board1") + fileLines(port, url, 10000) +
                                                    writingLines(url, 10000) + report("### | 100%", 10000, url, true));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    ASSERT_TRUE(board.waitFinished(5));
    EXPECT_EQ(board.image(), contents(url));
    EXPECT_EQ(board.wire(), uploadOnTheWire(contents(url)));
}

TEST_F(RemoteBoard, ServerKilledMidTransferIsAVanishedBoard) {
    const std::string url = image(10000);
    for (const bool rfc2217 : {true, false}) {
        SCOPED_TRACE(rfc2217 ? "rfc2217" : "socket");
        std::atomic<testing::Ser2net*> serverSeen{nullptr};
        vboard::Script script;
        script.onFrame = [&serverSeen](const std::string& selector) {
            if (selector == "data:2") {
                serverSeen.load()->kill();
            }
        };
        vboard::VirtualBoard board(script);
        testing::Ser2net server(dir, {board.portPath(), rfc2217, ""});
        serverSeen = &server;

        const Outcome run = testing::run(args(server.url(), "115200", "Board1", url));
        EXPECT_EQ(testing::withoutSeconds(run.out).substr(run.out.find("Writing | ")),
                  "Writing | " + report("# | 40%", 4096, url, false));
        EXPECT_EQ(run.status, 1);
        EXPECT_LT(run.seconds, 8.0);  // at once, not after a reply deadline (room for a loaded machine)
    }
}

// ser2net opens the port anew for every client and closes it after: the
// virtual board's command with --serve takes every session, on a new
// pseudo-terminal each time, behind the same link.
TEST_F(RemoteBoard, AServingVirtualBoardTakesOneUploadAfterAnother) {
    const std::string url = image(10000);
    const std::string link = (dir / "board").string();
    const std::string received = (dir / "received.bin").string();
    const std::string printed = (dir / "board.out").string();
    std::vector<std::string> command{VIRTUAL_BOARD_BIN, "--serve", "--name", "Board1", "--link", link, "--out",
                                     received};
    std::vector<char*> argv;
    for (std::string& arg : command) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t board = -1;
    ASSERT_EQ(::posix_spawn(&board, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 500 && !fs::is_symlink(link); ++i) {
        ::usleep(10000);
    }
    ASSERT_TRUE(fs::is_symlink(link));
    testing::Ser2net server(dir, {link, true, ""});
    for (int upload = 1; upload <= 2; ++upload) {
        SCOPED_TRACE("upload " + std::to_string(upload));
        fs::remove(received);
        const Outcome run = testing::run(args(server.url(), "115200", "Board1", url));
        EXPECT_EQ(testing::withoutSeconds(run.out).substr(run.out.find("Writing | ")),
                  "Writing | " + report("### | 100%", 10000, url, true));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(contents(received), contents(url));
    }
    ::kill(board, SIGTERM);
    int status = -1;
    ASSERT_EQ(::waitpid(board, &status, 0), board);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::vector<std::uint8_t> ports = contents(printed);
    EXPECT_GE(std::count(ports.begin(), ports.end(), '\n'), 2);  // a new port after the first session
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

// A port name of the other form than the server's accepter: with -v the
// hint names the form that fits, rather than blaming the speed or nobody.
TEST_F(RemoteBoard, WrongFormForTheServerIsHintedWithTheOtherForm) {
    const std::string url = image(1000);
    vboard::VirtualBoard board(vboard::Script{});
    struct Case {
        bool rfc2217Server;
        std::string scheme;
        std::string hint;  // a part of the first hint
    };
    const Case cases[] = {
        {true, "socket://", "the server sent telnet commands first"},
        {false, "rfc2217://", "the server does not speak telnet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        testing::Ser2net server(dir, {board.portPath(), c.rfc2217Server, ""});
        const std::string port = c.scheme + "127.0.0.1:" + std::to_string(server.port());
        // The -v rerun gives -v itself, and keeps what it adds apart.
        const bool rerun = std::getenv("BOARDFLASH_E2E_VERBOSE") != nullptr;
        std::vector<std::string> given = args(port, "115200", "Board1", url);
        if (!rerun) {
            given.insert(given.begin(), "-v");
        }
        const Outcome run = testing::run(given);
        const std::string& said = rerun ? run.diagnostics : run.err;
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(said.find("\nboardflash: hint: " + c.hint), std::string::npos) << said;
    }
}

// A listening socket that accepts connections and never says a word.
struct SilentPeer {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    SilentPeer() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port = ntohs(address.sin_port);
    }
    ~SilentPeer() { ::close(fd); }
    // Waits for a client; true once one has connected.
    bool accepted(double seconds) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(seconds * 1000)) != 1) {
            return false;
        }
        client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        return client >= 0;
    }
    int client = -1;
};

// Failures at the opening of the port: the report follows the file lines.
TEST_F(RemoteBoard, ServersThatCannotBeUsed) {
    const std::string url = image(1000);
    SilentPeer silent;
    struct Case {
        std::string port;
        double atLeast;  // seconds from start to end: the 1 s pause, plus the bound waited out
        double below;
    };
    const Case cases[] = {
        {"rfc2217://127.0.0.1:" + std::to_string(testing::freeTcpPort()), 1.0, 5.9},  // refused
        {"socket://127.0.0.1:" + std::to_string(testing::freeTcpPort()), 1.0, 5.9},
        {"rfc2217://127.0.0.1:" + std::to_string(silent.port), 6.0, 8.9},  // never negotiates
        {"rfc2217://127.0.0.1:" + std::to_string(silent.port) + "?timeout=2", 3.0, 5.9},  // below the 6 s of the default bound
        {"rfc2217://127.0.0.1:" + std::to_string(silent.port) + "?poll_modem", 1.0, 4.9},  // an unknown option
        {"rfc2217://127.0.0.1", 1.0, 5.9},
        {"socket://[::1:80", 1.0, 5.9},
    };
    for (const Case& c : cases) {
        const Outcome run = testing::run(args(c.port, "115200", "Board1", url));
        EXPECT_EQ(testing::withoutSeconds(run.out), banner(c.port, "115200", "Board1") +
                                                        fileLines(c.port, url, 1000) + report(" | 0%", 0, url, false))
            << c.port;
        EXPECT_EQ(run.status, 1) << c.port;
        EXPECT_GE(run.seconds, c.atLeast) << c.port;
        EXPECT_LT(run.seconds, c.below) << c.port;
    }
}

TEST_F(RemoteBoard, CtrlCWhileTheServerNegotiates) {
    const std::string url = image(1000);
    SilentPeer silent;
    const std::string port = "rfc2217://127.0.0.1:" + std::to_string(silent.port);
    testing::Child program = testing::start(args(port, "115200", "Board1", url));
    ASSERT_TRUE(silent.accepted(10));
    ::kill(program.pid, SIGINT);
    const Outcome run = testing::finish(program, 10);
    EXPECT_EQ(testing::withoutSeconds(run.out),
              banner(port, "115200", "Board1") + fileLines(port, url, 1000) + report(" | 0%", 0, url, false));
    EXPECT_EQ(run.status, 1);
    EXPECT_LT(run.seconds, 4.0);  // well before the negotiation's 5 s bound
    ::close(silent.client);
}

}  // namespace
}  // namespace boardflash

namespace boardflash {
namespace {

// A station of boards on several machines: two served by ser2net (one in
// each form) and one on this machine's own port, all named in one plan.
TEST_F(RemoteBoard, APlanMixesRemoteAndLocalBoards) {
    const std::string url = image(10000);
    vboard::VirtualBoard first(vboard::Script{});
    vboard::VirtualBoard second(vboard::Script{});
    vboard::VirtualBoard local(vboard::Script{});
    const testing::Ser2net telnet(dir, {first.portPath(), true, ""});
    const testing::Ser2net raw(dir, {second.portPath(), false, ""});
    const std::string plan = (dir / "station.csv").string();
    std::ofstream(plan) << "port,board,image\n"
                        << telnet.url() << ",Board1,fw.bin\n"
                        << raw.url() << ",Board1,fw.bin\n"
                        << local.portPath() << ",Board1,fw.bin\n";
    const Outcome run = testing::run({"--plan", plan, "--baud", "115200"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    for (const std::string& port : {telnet.url(), raw.url(), local.portPath()}) {
        EXPECT_NE(run.out.find("\n" + port + ": done, 10000 bytes in "), std::string::npos) << port << run.out;
    }
    EXPECT_TRUE(run.out.ends_with("\n3 of 3 boards done, 0 failed\n")) << run.out;
    for (vboard::VirtualBoard* board : {&first, &second, &local}) {
        ASSERT_TRUE(board->waitFinished(5));
        EXPECT_EQ(board->image(), contents(url));
    }
}

}  // namespace
}  // namespace boardflash
