// Many boards from one command, end to end: the built program against
// virtual boards on pseudo-terminals, each board's image exact, the others
// untouched by one that is silent, refusing or gone, the summary and the exit
// status; retries, plans, the same port twice, Ctrl-C, and both views.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "end_to_end.h"
#include "digest/sha256.h"
#include "screen_model.h"
#include "ser2net.h"
#include "virtual_board.h"

extern char** environ;

namespace boardflash {
namespace {

struct Row {
    std::string board;
    std::uint64_t bytes = 0;
    double seconds = 0;
    int attempts = 0;
    std::string result;
    std::string cause;
    std::vector<std::string> earlier;  // the causes of the attempts before the last
};

// The summary table after the view, by port, and its closing line. Every line
// before it must be a whole line of one board, beginning with its port.
struct Summary {
    std::map<std::string, Row> rows;
    std::string closing;
};

Summary summaryOf(const std::string& out, const std::vector<std::string>& ports, bool plainView = true) {
    Summary summary;
    const std::size_t table = out.find("\nport ");
    EXPECT_NE(table, std::string::npos) << out;
    if (table == std::string::npos) {
        return summary;
    }
    if (plainView) {
        std::string alternatives;
        for (const std::string& port : ports) {
            alternatives += (alternatives.empty() ? "" : "|") + std::regex_replace(port, std::regex(R"([.?*+()\[\]|\\/^$])"), R"(\$&)");
        }
        const std::regex line("(" + alternatives +
                              R"(): (waiting( its turn)?(, attempt \d+)?|identifying \S+|writing \S+ \(\d+ bytes\)|writing \d+%|)"
                              R"(done, \d+ bytes in \d+\.\d\d s|failed: .+))");
        std::istringstream lines(out.substr(0, table));
        for (std::string text; std::getline(lines, text);) {
            EXPECT_TRUE(std::regex_match(text, line)) << "a line that is not one board's: " << text;
        }
    }
    std::istringstream lines(out.substr(table + 1));
    std::string text;
    std::getline(lines, text);
    EXPECT_EQ(text, "port" + std::string(text.find("board") - 4, ' ') + "board" +
                        text.substr(text.find("board") + 5));
    const std::regex row(R"((\S+)\s+(\S+)\s+(\d+)\s+(\d+\.\d\d)\s+(\d+)\s+(done|failed)\s*(.*))");
    const std::regex attempt(R"(  attempt (\d+): (.+))");
    Row* last = nullptr;
    while (std::getline(lines, text)) {
        std::smatch match;
        if (std::regex_match(text, match, row)) {
            last = &summary.rows[match[1]];
            *last = Row{match[2], std::stoull(match[3]), std::stod(match[4]), std::stoi(match[5]), match[6], match[7]};
        } else if (last != nullptr && std::regex_match(text, match, attempt)) {
            EXPECT_EQ(std::stoul(match[1]), last->earlier.size() + 1) << text;
            last->earlier.push_back(match[2]);
        } else {
            summary.closing += text + "\n";
        }
    }
    return summary;
}

// The whole of standard error, also in the rerun with -v (which takes the
// program's own lines out of err).
const std::string& standardError(const Outcome& run) {
    return run.diagnostics.empty() ? run.err : run.diagnostics;
}

std::string fileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string withoutReportSeconds(const std::string& text) {
    return std::regex_replace(text, std::regex(R"(,\d+\.\d\d,)"), ",X,");
}

// The program with its standard output on a pseudo-terminal of a given size,
// as a user at a terminal runs it; everything it writes is kept.
class OnTerminal {
public:
    OnTerminal(std::vector<std::string> argv, int rows, int columns) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master_, 0);
        ::grantpt(master_);
        ::unlockpt(master_);
        const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        EXPECT_GE(slave, 0);
        setSize(rows, columns);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, slave, 1);
        posix_spawn_file_actions_addclose(&actions, master_);
        std::vector<char*> pointers;
        for (std::string& arg : argv) {
            pointers.push_back(arg.data());
        }
        pointers.push_back(nullptr);
        std::string term = "TERM=xterm";
        char* env[] = {term.data(), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, pointers.data(), env), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(slave);
        reader_ = std::thread([this] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;) {
                const std::lock_guard lock(mutex_);
                out_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }

    ~OnTerminal() { status(); }

    std::string out() const {
        const std::lock_guard lock(mutex_);
        return out_;
    }

    // What a terminal does when its window changes: the new size, and SIGWINCH.
    void resize(int rows, int columns) {
        setSize(rows, columns);
        ::kill(pid_, SIGWINCH);
    }

    // Once the program has ended and all it wrote is read.
    int status() {
        if (pid_ > 0) {
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
            reader_.join();
            ::close(master_);
        }
        return status_;
    }

private:
    void setSize(int rows, int columns) {
        winsize size{};
        size.ws_row = static_cast<unsigned short>(rows);
        size.ws_col = static_cast<unsigned short>(columns);
        ::ioctl(master_, TIOCSWINSZ, &size);
    }

    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string out_;
};

class Station : public EndToEnd {
protected:
    std::vector<std::unique_ptr<vboard::VirtualBoard>> boards;

    vboard::VirtualBoard& add(vboard::Script script = {}) {
        boards.push_back(std::make_unique<vboard::VirtualBoard>(std::move(script)));
        return *boards.back();
    }

    std::vector<std::string> ports() const {
        std::vector<std::string> names;
        for (const auto& board : boards) {
            names.push_back(board->portPath());
        }
        return names;
    }

    std::vector<std::string> portArgs() const {
        std::vector<std::string> args;
        for (const std::string& port : ports()) {
            args.insert(args.end(), {"--port", port});
        }
        return args;
    }

    static std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
};

TEST_F(Station, FourBoardsEachTakeTheWholeImage) {
    const std::string url = image(30 * 4096 + 100);
    for (int i = 0; i < 4; ++i) {
        add();
    }
    const Outcome run = testing::run(with(portArgs(), {"--baud", "115200", "--board", "Board1", "--url", url}));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const Summary summary = summaryOf(run.out, ports());
    EXPECT_EQ(summary.closing, "4 of 4 boards done, 0 failed\n");
    for (const auto& board : boards) {
        SCOPED_TRACE(board->portPath());
        ASSERT_TRUE(board->waitFinished(5));
        EXPECT_EQ(board->image(), contents(url));
        const Row& row = summary.rows.at(board->portPath());
        EXPECT_EQ(row.result, "done");
        EXPECT_EQ(row.bytes, 30 * 4096 + 100u);
        EXPECT_EQ(row.attempts, 1);
        // A line for every tenth of the image, each once.
        for (int tenth = 1; tenth <= 10; ++tenth) {
            const std::string line = board->portPath() + ": writing " + std::to_string(tenth * 10) + "%\n";
            EXPECT_NE(run.out.find(line), std::string::npos) << line;
            EXPECT_EQ(run.out.find(line), run.out.rfind(line)) << line;
        }
    }
    EXPECT_EQ(run.out.find("Begin loading"), std::string::npos);  // no banner with many boards
}

// A silent board costs its own 8 s reply deadline and nobody else's.
TEST_F(Station, ASilentARefusingAndAVanishedBoardLeaveTheOthersAlone) {
    const std::string url = image(10000);
    vboard::Script silent;
    silent.silent = {"data:2"};
    vboard::Script refusing;
    refusing.refuse = {{"data:1", 3}, {"size", 1}};
    vboard::Script vanishing;
    vanishing.vanishAt = "data:2";
    vboard::VirtualBoard& good = add();
    vboard::VirtualBoard& quiet = add(silent);
    vboard::VirtualBoard& refuser = add(refusing);
    vboard::VirtualBoard& gone = add(vanishing);

    const Outcome run = testing::run(with(portArgs(), {"--baud", "115200", "--board", "Board1", "--url", url}));
    EXPECT_EQ(run.status, 1);
    const Summary summary = summaryOf(run.out, ports());
    EXPECT_EQ(summary.closing, "2 of 4 boards done, 2 failed\n");
    for (vboard::VirtualBoard* board : {&good, &refuser}) {
        EXPECT_EQ(board->image(), contents(url));
        const Row& row = summary.rows.at(board->portPath());
        EXPECT_EQ(row.result, "done");
        EXPECT_LT(row.seconds, 6.0);  // not held up by the silent board's 8 s
        EXPECT_NE(run.out.find(board->portPath() + ": done, 10000 bytes in "), std::string::npos);
    }
    const Row& silentRow = summary.rows.at(quiet.portPath());
    EXPECT_EQ(silentRow.result, "failed");
    EXPECT_EQ(silentRow.bytes, 4096u);
    EXPECT_GT(silentRow.seconds, 7.9);
    EXPECT_NE(silentRow.cause.find("data frame 2 of 3 (type 5, image bytes 4096 to 8191): no OK or NO reply"),
              std::string::npos)
        << silentRow.cause;
    const Row& goneRow = summary.rows.at(gone.portPath());
    EXPECT_EQ(goneRow.result, "failed");
    EXPECT_LT(goneRow.seconds, 6.0);  // no 8 s answer deadline waited out
    EXPECT_NE(goneRow.cause.find("data frame 2 of 3"), std::string::npos) << goneRow.cause;
    EXPECT_NE(run.out.find(gone.portPath() + ": failed: data frame 2 of 3"), std::string::npos) << run.out;
    if (!run.diagnostics.empty()) {  // with -v: each failed board's cause, after its port
        for (vboard::VirtualBoard* board : {&quiet, &gone}) {
            EXPECT_NE(run.diagnostics.find("boardflash: " + board->portPath() + ": error: data frame 2 of 3"),
                      std::string::npos)
                << run.diagnostics;
        }
    }
}

// The board behind a link vanishes once; by the retry, the link leads to a
// board that takes the image.
TEST_F(Station, RetryUploadsOnlyTheFailedBoardAgain) {
    const std::string url = image(10000);
    vboard::VirtualBoard& second = add();
    const fs::path link = dir / "board-link";
    const fs::path fresh = dir / "board-link.new";
    vboard::Script once;
    once.vanishAt = "data:2";
    once.onFrame = [&](const std::string& selector) {
        if (selector == "data:2") {
            fs::create_symlink(second.portPath(), fresh);
            fs::rename(fresh, link);
        }
    };
    vboard::VirtualBoard& first = add(once);
    fs::create_symlink(first.portPath(), link);
    vboard::VirtualBoard& steady = add();

    const std::string report = (dir / "run.csv").string();
    const Outcome run = testing::run({"--port", link.string(), "--port", steady.portPath(), "--baud", "115200",
                                      "--board", "Board1", "--url", url, "--retry", "1", "--report", report});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const Summary summary = summaryOf(run.out, {link.string(), steady.portPath()});
    EXPECT_EQ(summary.closing, "2 of 2 boards done, 0 failed\n");
    EXPECT_EQ(summary.rows.at(link.string()).attempts, 2);
    // The attempt that failed is kept, under its board.
    ASSERT_EQ(summary.rows.at(link.string()).earlier.size(), 1u);
    EXPECT_TRUE(summary.rows.at(link.string()).earlier[0].starts_with("data frame 2 of 3"));
    EXPECT_TRUE(summary.rows.at(steady.portPath()).earlier.empty());
    EXPECT_EQ(summary.rows.at(steady.portPath()).attempts, 1);
    EXPECT_EQ(second.image(), contents(url));
    EXPECT_EQ(steady.image(), contents(url));
    EXPECT_EQ(steady.frames().size(), 7u);  // uploaded once
    EXPECT_NE(run.out.find(link.string() + ": failed: data frame 2 of 3"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(link.string() + ": waiting, attempt 2\n"), std::string::npos) << run.out;
    const std::string sha = digestText(sha256(contents(url)));
    EXPECT_EQ(std::regex_replace(withoutReportSeconds(fileText(report)),
                                 std::regex(",[a-z_]+,\"?data frame 2 of 3 [^\n]*"), ",CODE,X"),
              "port,board,image,result,bytes,seconds,attempts,code,message,image_sha256,earlier_codes,"
              "earlier_messages,image_source\n" +
                  link.string() + ",Board1," + url + ",done,10000,X,2,,," + sha + ",CODE,X\n" + steady.portPath() +
                  ",Board1," + url + ",done,10000,X,1,,," + sha + ",,,\n");
}

// Images and speeds from the plan: paths from the plan's folder, the speed
// of its line or else --baud.
TEST_F(Station, APlanWithMixedImagesAndSpeeds) {
    fs::create_directories(dir / "plan" / "fw");
    const std::string one = image(5000, "plan/fw/one.bin");
    const std::string two = image(9000, "plan/two.bin");
    std::map<std::string, speed_t> speeds;
    std::mutex mutex;
    std::vector<vboard::VirtualBoard*> made;
    for (const char* name : {"Board1", "Board2", "Board3"}) {
        vboard::Script script;
        script.name = name;
        const std::size_t index = made.size();
        script.onFrame = [&, index](const std::string& selector) {
            if (selector == "identify") {
                const std::lock_guard lock(mutex);
                const std::optional<termios> settings = made[index]->lineSettings();
                speeds[made[index]->portPath()] = settings ? cfgetospeed(&*settings) : B0;
            }
        };
        made.push_back(nullptr);
        made[index] = &add(script);
    }
    const std::vector<std::string> port = ports();
    const std::string plan = (dir / "plan" / "station.csv").string();
    std::ofstream(plan) << "# left rack\nport,board,image,baud\n"
                        << port[0] << ",Board1,fw/one.bin,57600\n"
                        << port[1] << ",Board2," << two << ",\n"
                        << "# Board3 takes the first image too\n"
                        << port[2] << ",Board3,fw/one.bin,115200\n";
    const Outcome run = testing::run({"--plan", plan, "--baud", "19200"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(summaryOf(run.out, port).closing, "3 of 3 boards done, 0 failed\n");
    EXPECT_EQ(boards[0]->image(), contents(one));
    EXPECT_EQ(boards[1]->image(), contents(two));
    EXPECT_EQ(boards[2]->image(), contents(one));
    const std::lock_guard lock(mutex);
    EXPECT_EQ(speeds[port[0]], static_cast<speed_t>(B57600));
    EXPECT_EQ(speeds[port[1]], static_cast<speed_t>(B19200));
    EXPECT_EQ(speeds[port[2]], static_cast<speed_t>(B115200));
}

// Whatever is wrong is said, with the plan's line, before any port opens.
TEST_F(Station, MalformedPlansAreRefusedBeforeAnyPortOpens) {
    vboard::VirtualBoard& board = add();
    vboard::VirtualBoard& other = add();
    const std::string url = image(100);
    const std::string link = (dir / "link").string();
    fs::create_symlink(board.portPath(), link);
    const std::string a = board.portPath();
    const std::string b = other.portPath();
    const struct {
        std::string plan;
        std::string error;
    } cases[] = {
        {"port,board,image,speed\n" + a + ",B,fw.bin,1\n", "line 1: unknown column \"speed\""},
        {"port,board,image\n" + a + ",B\n", "line 2: 2 fields where the header has 3"},
        {"port,board,image\n" + a + ",B,fw.bin\n" + b + ",,fw.bin\n", "line 3: no board"},
        {"port,board,image\n" + a + ",B,fw.bin\n#\n" + a + ",C,fw.bin\n",
         "line 4: the port " + a + " is named twice, also on line 2"},
        {"port,board,image\n" + b + ",B,fw.bin\n" + link + ",C,fw.bin\n" + a + ",D,fw.bin\n",
         "line 4: " + a + " and " + link + " are one port (also on line 3)"},
        {"port,board,image\n" + a + ",B,fw.bin\n", "line 2: no speed for " + a + ": give --baud or a baud column"},
        {"port,board,image\nusb:0403:6001:*,B,fw.bin\n", "line 2: a plan names one port per line"},
        {"# nothing but this\n", "no header line"},
    };
    const std::string plan = (dir / "plan.csv").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        std::ofstream(plan, std::ios::trunc) << c.plan;
        std::vector<std::string> args{"--plan", plan};
        if (c.error.find("no speed") == std::string::npos) {
            args.insert(args.end(), {"--baud", "115200"});
        }
        const Outcome run = testing::run(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        const std::string where = c.error.starts_with("line") ? plan + ": " : "";
        EXPECT_EQ(standardError(run), "boardflash: error: " + where + c.error + (c.error.ends_with("column \"speed\"")
                  ? "; the columns are port, board, image and, if wanted, baud, label and sha256\n"
                  : c.error.starts_with("no header") ? ": the plan begins with port,board,image (and, if wanted, baud and label)\n"
                  : c.error.ends_with("per line") ? "; usb:0403:6001:* stands for every port it matches\n" : "\n"));
    }
    EXPECT_TRUE(board.wire().empty());
    EXPECT_TRUE(other.wire().empty());
}

TEST_F(Station, TheSamePortTwiceIsRefusedBeforeAnyPortOpens) {
    vboard::VirtualBoard& board = add();
    const std::string url = image(100);
    const std::string link = (dir / "link").string();
    fs::create_symlink(board.portPath(), link);
    const std::string port = board.portPath();
    // Two names of one server port: as written, and as they resolve.
    const std::string server = std::to_string(testing::freeTcpPort());
    const std::string local = "socket://localhost:" + server;
    const std::string numeric = "socket://127.0.0.1:" + server;
    const struct {
        std::vector<std::string> ports;
        std::string error;
    } cases[] = {
        {{port, port}, "the port " + port + " is named twice"},
        {{port, link}, link + " and " + port + " are one port"},
        {{port, local, numeric}, numeric + " and " + local + " are one port"},
    };
    for (const auto& c : cases) {
        for (const bool check : {false, true}) {
            SCOPED_TRACE(c.error + (check ? " --check" : ""));
            std::vector<std::string> args{"--baud", "115200", "--board", "Board1", "--url", url};
            for (const std::string& name : c.ports) {
                args.insert(args.end(), {"--port", name});
            }
            if (check) {
                args.push_back("--check");
            }
            const Outcome run = testing::run(args);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(standardError(run), "boardflash: error: " + c.error + "\n");
        }
    }
    EXPECT_TRUE(board.wire().empty());
}

// A missing image, a malformed port name, a bad option and a report with no
// folder: all named at once, each with its line, before any port opens.
TEST_F(Station, EveryProblemOfThePlanIsNamedBeforeAnyPortOpens) {
    vboard::VirtualBoard& board = add();
    image(100);
    const std::string plan = (dir / "plan.csv").string();
    std::ofstream(plan) << "port,board,image\n"
                        << board.portPath() << ",Board1,fw.bin\n"
                        << "usb:0403:6001:A1,Board1,missing.bin\n"
                        << "usb:12:34,Board1,fw.bin\n"
                        << "rfc2217://127.0.0.1:2000?ign_set_control=1,Board1,fw.bin\n"
                        << "socket://127.0.0.1:2001,Board1,missing.bin\n";
    const std::string report = (dir / "no-such-folder" / "run.csv").string();
    const Outcome run = testing::run({"--plan", plan, "--baud", "115200", "--report", report, "--retry", "2"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const std::string error = "boardflash: error: " + plan + ": ";
    const std::string lines[] = {
        error + "line 3: cannot read the size of " + (dir / "missing.bin").string() + ": No such file or directory",
        error + "line 4: not a USB identity: usb:12:34; the form is usb:VID:PID[:SERIAL]",
        error + "line 5: option ign_set_control takes no value in rfc2217://127.0.0.1:2000?ign_set_control=1",
        error + "line 6: cannot read the size of " + (dir / "missing.bin").string() + ": No such file or directory",
        "boardflash: error: cannot write the report " + report + ": the folder " + (dir / "no-such-folder").string() +
            " does not exist",
    };
    std::istringstream err(standardError(run));
    std::string line;
    for (const std::string& expected : lines) {
        ASSERT_TRUE(std::getline(err, line)) << standardError(run);
        EXPECT_TRUE(line.starts_with(expected)) << line;
    }
    EXPECT_FALSE(std::getline(err, line)) << line;
    EXPECT_TRUE(board.wire().empty());
}

// --check opens each port and releases it: no frame reaches a board, the
// table says what would run, and the status whether every board could start.
TEST_F(Station, CheckFlashesNothingAndSaysWhichBoardsCouldStart) {
    vboard::VirtualBoard& a = add();
    vboard::VirtualBoard& b = add();
    const std::string url = image(5000);
    const std::string missing = (dir / "no-such-tty").string();
    const std::vector<std::string> upload = {"--baud", "115200", "--board", "Board1", "--url", url, "--check"};
    const Outcome ready = testing::run(with(portArgs(), upload));
    EXPECT_EQ(ready.status, 0) << ready.out << ready.err;
    const std::string pad(a.portPath().size() < b.portPath().size() ? 1 : 0, ' ');
    EXPECT_NE(ready.out.find(a.portPath() + pad + "  Board1  " + url + "  5000   115200  ready\n"), std::string::npos)
        << ready.out;
    EXPECT_TRUE(ready.out.ends_with("\n2 of 2 boards could start, 0 could not; nothing was flashed\n")) << ready.out;

    // A ser2net port that another client holds, and a listener that accepts
    // and closes at once: each connects, and neither is a board to flash.
    vboard::VirtualBoard served(vboard::Script{});
    std::optional<testing::Ser2net> server;
    testing::Socket holder;
    std::map<std::string, std::string> expected{
        {a.portPath(), "ready"},
        {b.portPath(), "ready"},
        {missing, "opening the port: cannot open " + missing + ": No such file or directory"}};
    std::vector<std::string> more{"--port", missing};
    if (!testing::ser2netProgram().empty()) {
        server.emplace(dir, testing::Ser2netConfig{served.portPath(), false, "", false});
        holder = testing::connectLocal(server->port());
        // Held once a byte of the holder's reached the board.
        ASSERT_EQ(::write(holder.fd(), "x", 1), 1);
        for (int wait = 0; wait < 500 && served.wire().empty(); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(served.wire().empty());
        more.insert(more.end(), {"--port", server->url()});
        expected[server->url()] =
            "opening the port: the server closed the connection at once, saying \"Port already in use\"";
    }
    const testing::ClosingListener closing;
    const std::string closer = "socket://127.0.0.1:" + std::to_string(closing.port());
    more.insert(more.end(), {"--port", closer});
    expected[closer] = "opening the port: the server closed the connection at once";
    const Outcome blocked = testing::run(with(with(portArgs(), more), upload));
    EXPECT_EQ(blocked.status, 1);
    std::istringstream rows(blocked.out);
    std::string header;
    std::getline(rows, header);
    EXPECT_TRUE(header.starts_with("port")) << blocked.out;
    std::map<std::string, std::string> checks;
    for (std::string row; std::getline(rows, row) && row.find("boards could start") == std::string::npos;) {
        checks[row.substr(0, row.find(' '))] = row.substr(header.find("check"));
    }
    EXPECT_EQ(checks, expected);
    EXPECT_TRUE(blocked.out.ends_with("2 of " + std::to_string(expected.size()) + " boards could start, " +
                                      std::to_string(expected.size() - 2) + " could not; nothing was flashed\n"))
        << blocked.out;
    EXPECT_TRUE(a.wire().empty());
    EXPECT_TRUE(b.wire().empty());

    // A problem of the run's own (the report's folder is missing) fails the
    // check as a board's would; a plan's per-board speed is the one shown.
    const std::string plan = (dir / "plan.csv").string();
    std::ofstream(plan) << "port,board,image,baud\n" << a.portPath() << ",Board1,fw.bin,57600\n"
                        << b.portPath() << ",Board1,fw.bin,\n";
    const Outcome noFolder = testing::run(
        {"--plan", plan, "--baud", "115200", "--check", "--report", (dir / "missing" / "run.csv").string()});
    EXPECT_EQ(noFolder.status, 1) << noFolder.out << noFolder.err;
    EXPECT_NE(noFolder.out.find(a.portPath() + pad + "  Board1  " + url + "  5000   57600   ready\n"),
              std::string::npos)
        << noFolder.out;
    const std::string padB(b.portPath().size() < a.portPath().size() ? 1 : 0, ' ');
    EXPECT_NE(noFolder.out.find(b.portPath() + padB + "  Board1  " + url + "  5000   115200  ready\n"),
              std::string::npos)
        << noFolder.out;

    // Released: the ports take a real run at once.
    const Outcome run = testing::run(with(portArgs(), {"--baud", "115200", "--board", "Board1", "--url", url}));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(a.image(), contents(url));
}

// Any option of a run of many boards makes one --port such a run: the
// summary, and no banner.
TEST_F(Station, OnePortWithTheOptionsOfManyBoardsIsARunOfManyBoards) {
    const std::string url = image(5000);
    const std::vector<std::vector<std::string>> options = {
        {"--retry", "0"}, {"--report", (dir / "run.csv").string()}, {"--check"}};
    for (const std::vector<std::string>& option : options) {
        SCOPED_TRACE(option[0]);
        vboard::VirtualBoard board(vboard::Script{});
        const Outcome run = testing::run(with(args(board.portPath(), "115200", "Board1", url), option));
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.out.find("Begin loading"), std::string::npos) << run.out;
        EXPECT_TRUE(run.out.ends_with(option[0] == "--check"
                                          ? "1 of 1 board could start, 0 could not; nothing was flashed\n"
                                          : "1 of 1 board done, 0 failed\n"))
            << run.out;
    }
}

// Options that do not fit a run of many boards are refused before any port opens.
TEST_F(Station, OptionsThatDoNotFitAreRefusedBeforeAnyPortOpens) {
    vboard::VirtualBoard& board = add();
    vboard::VirtualBoard& other = add();
    const std::string url = image(100);
    const std::string plan = (dir / "plan.csv").string();
    std::ofstream(plan) << "port,board,image\n" << board.portPath() << ",Board1,fw.bin\n";
    const std::string a = board.portPath();
    const std::string b = other.portPath();
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--retry", "1", "--baud", "115200", "--board", "Board1", "--url", url}, "no port given: name the boards with --port or --plan"},
        {{"--port", a, "--port", b, "--baud", "115200", "--url", url}, "every port needs --board"},
        {{"--port", a, "--port", b, "--baud", "115200"}, "every port needs --board and --url"},
        {{"--port", a, "--port", b, "--board", "Board1", "--url", url}, "no speed for " + a + ": give --baud"},
        {{"--plan", plan, "--port", b, "--baud", "115200"},
         "--plan names every board's port, board and image: give it without --port, --board and --url"},
        {{"--port", a, "--port", b, "--baud", "115200", "--board", "Board1", "--url", url, "--trace"},
         "--trace follows the frames of one upload: give it with one --port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const Outcome run = testing::run(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(standardError(run), "boardflash: error: " + c.error + "\n");
    }
    EXPECT_TRUE(board.wire().empty());
    EXPECT_TRUE(other.wire().empty());
}

// A FIFO, a device or a folder as the plan or the report would block the
// opening for ever (only SIGKILL ended it), the report's after every board
// was flashed: each is refused at once, before any port opens.
TEST_F(Station, APlanOrReportThatIsNoRegularFileIsRefusedBeforeAnyPortOpens) {
    vboard::VirtualBoard& board = add();
    vboard::VirtualBoard& other = add();
    const std::string url = image(100);
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> upload{"--port", board.portPath(), "--port", other.portPath(), "--baud", "115200",
                                          "--board", "Board1", "--url", url};
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--plan", fifo, "--baud", "115200"}, "cannot read the plan " + fifo + ": not a regular file"},
        {{"--plan", "/dev/zero", "--baud", "115200"}, "cannot read the plan /dev/zero: not a regular file"},
        {with(upload, {"--report", fifo}), "cannot write the report " + fifo + ": not a regular file"},
        {with(upload, {"--report", dir.string()}), "cannot write the report " + dir.string() + ": not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Killed after 20 s: the old program never ended by itself.
        const Outcome run = testing::run(c.args, 20);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(standardError(run), "boardflash: error: " + c.error + "\n");
    }
    EXPECT_TRUE(board.wire().empty());
    EXPECT_TRUE(other.wire().empty());
}

// A user whose process limit leaves no thread to start (ulimit -u): the
// program used to abort with no summary, no report and no end objects. Each
// board now fails alone with the cause, and the run ends whole, in both the
// line view and the JSON stream.
TEST_F(Station, NoThreadToStartFailsEachBoardWithItsEndTheSummaryAndTheReport) {
    vboard::VirtualBoard& board = add();
    vboard::VirtualBoard& other = add();
    fs::permissions(dir, fs::perms::all);
    const std::string url = image(100);
    const std::string report = (dir / "run.csv").string();
    // A sanitized build's leak check needs a thread of its own at exit, which
    // this user cannot have: it is left out there.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") + ":detect_leaks=0";
    const std::vector<std::string> limited{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                           "/usr/bin/prlimit", "--nproc=1", "--", "/usr/bin/env", options};
    const std::string cause = "cannot start an upload: " + std::generic_category().message(EAGAIN);
    const fs::path program = dir / "boardflash";  // where the other user may run it
    fs::copy_file(BOARDFLASH_BIN, program);
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "lines");
        std::vector<std::string> given = with(portArgs(), {"--baud", "115200", "--board", "Board1", "--url", url,
                                                           "--report", report});
        if (json) {
            given.push_back("--json");
        }
        testing::Child child = testing::start(given, {}, limited, program.string());
        const Outcome run = testing::finish(child, 30);
        EXPECT_EQ(run.status, 1) << run.err;
        if (json) {
            for (const std::string& port : ports()) {
                EXPECT_NE(run.out.find("\"type\":\"end\",\"time\""), std::string::npos);
                EXPECT_NE(run.out.find("\"message\":\"" + cause + "\",\"hints\":[]},\"port\":\"" + port + "\"}"),
                          std::string::npos)
                    << run.out;
            }
            EXPECT_NE(run.out.find("\"type\":\"summary\""), std::string::npos) << run.out;
        } else {
            EXPECT_EQ(summaryOf(run.out, ports()).closing, "0 of 2 boards done, 2 failed\n");
        }
        std::string expected =
            "port,board,image,result,bytes,seconds,attempts,code,message,image_sha256,earlier_codes,earlier_messages,image_source\n";
        for (const std::string& port : ports()) {
            // The image never read, one attempt.
            expected += port + ",Board1," + url + ",failed,0,X,1,port_error," + cause + ",,,,\n";
        }
        EXPECT_EQ(withoutReportSeconds(fileText(report)), expected);
    }
    EXPECT_TRUE(board.wire().empty());
    EXPECT_TRUE(other.wire().empty());
}

// --jobs 1: one board at a time, the other shown waiting its turn, both done.
TEST_F(Station, JobsLimitTheBoardsAtOnceAndTheOthersWaitTheirTurn) {
    add();
    add();
    const std::string url = image(10000);
    const Outcome run =
        testing::run(with(portArgs(), {"--baud", "115200", "--board", "Board1", "--url", url, "--jobs", "1"}));
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string first = ports()[0];
    const std::string second = ports()[1];
    const std::size_t waiting = run.out.find(second + ": waiting its turn\n");
    const std::size_t firstDone = run.out.find(first + ": done");
    const std::size_t secondBegins = run.out.find(second + ": waiting\n");
    EXPECT_LT(waiting, firstDone) << run.out;
    EXPECT_LT(firstDone, secondBegins) << run.out;
    EXPECT_NE(secondBegins, std::string::npos) << run.out;
    EXPECT_EQ(summaryOf(run.out, ports()).closing, "2 of 2 boards done, 0 failed\n");
}

// Ctrl-C ends every upload at once, each failed in the table and the report.
TEST_F(Station, CtrlCEndsEveryBoardAndTheReportIsStillWritten) {
    const std::string url = image(10000);
    vboard::Script stuck;
    stuck.refuse = {{"data:2", 1 << 30}};  // only the signal ends these uploads
    for (int i = 0; i < 3; ++i) {
        add(stuck);
    }
    const std::vector<std::string> stuckPorts = ports();
    // A board that failed before the signal waits for the retry round, which
    // never comes: one attempt, its own cause.
    vboard::Script vanishing;
    vanishing.vanishAt = "data:2";
    const std::string gone = add(vanishing).portPath();
    const std::string report = (dir / "run.csv").string();
    testing::Child program = testing::start(
        with(portArgs(), {"--baud", "115200", "--board", "Board1", "--url", url, "--report", report, "--retry", "3"}));
    for (const std::string& port : stuckPorts) {
        ASSERT_TRUE(testing::waitForOutput(program, port + ": writing 40%\n", 20)) << program.out;
    }
    ASSERT_TRUE(testing::waitForOutput(program, gone + ": failed: data frame 2 of 3", 20)) << program.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its attempt over well before the signal
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(program.pid, SIGINT);
    const Outcome run = testing::finish(program, 30);
    // Within 1 s on a quiet machine. Without the signal heard the boards
    // would refuse for 60 s: 8 s tells the two apart with room to spare.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count(), 8.0);
    EXPECT_EQ(run.status, 1);
    const Summary summary = summaryOf(run.out, ports());
    EXPECT_EQ(summary.closing, "0 of 4 boards done, 4 failed\n");
    EXPECT_EQ(summary.rows.at(gone).attempts, 1) << run.out;
    EXPECT_TRUE(summary.rows.at(gone).cause.starts_with("data frame 2 of 3")) << summary.rows.at(gone).cause;
    EXPECT_EQ(summary.rows.at(gone).cause.find("interrupted"), std::string::npos) << summary.rows.at(gone).cause;
    std::string expected =
        "port,board,image,result,bytes,seconds,attempts,code,message,image_sha256,earlier_codes,earlier_messages,image_source\n";
    for (const std::string& port : stuckPorts) {
        const Row& row = summary.rows.at(port);
        EXPECT_EQ(row.attempts, 1);  // no retry after Ctrl-C
        EXPECT_EQ(row.bytes, 4096u);
        EXPECT_NE(row.cause.find("interrupted by Ctrl-C"), std::string::npos) << row.cause;
        expected += port + ",Board1," + url + ",failed,4096,X,1,interrupted,";
        expected += "\"data frame 2 of 3 (type 5, image bytes 4096 to 8191): interrupted by Ctrl-C\",";
        expected += digestText(sha256(contents(url))) + ",,,\n";
    }
    // How often the board refused before the signal depends on timing.
    const std::string written = withoutReportSeconds(fileText(report));
    const std::size_t goneRow = written.find("\n" + gone + ",") + 1;
    EXPECT_EQ(std::regex_replace(written.substr(0, goneRow),
                                 std::regex("; the board refused the frame \\d+ times? before"), ""),
              expected);
    EXPECT_TRUE(written.substr(goneRow).starts_with(gone + ",Board1," + url + ",failed,4096,X,1,vanished,"))
        << written.substr(goneRow);
}

// Eight boards on a terminal of six rows, then one of twelve rows and fewer
// columns: each drawing fits the screen (what fits and a line counting the
// rest, none as wide as the screen) and is redrawn where it stood, so that
// no stale drawing is pushed into the scrollback.
TEST_F(Station, OnASmallTerminalTheDrawingFitsAndFollowsAResize) {
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        int held = 0;
        bool released = false;
    };
    const auto hold = std::make_shared<Hold>();
    const int count = 8;
    for (int i = 0; i < count; ++i) {
        vboard::Script script;
        // Every board waits in its second data frame until the resize is seen.
        script.onFrame = [hold](const std::string& selector) {
            if (selector == "data:2") {
                std::unique_lock lock(hold->mutex);
                ++hold->held;
                hold->changed.notify_all();
                hold->changed.wait_for(lock, std::chrono::seconds(6), [&] { return hold->released; });
            }
        };
        add(script);
    }
    const auto release = [hold] {
        const std::lock_guard lock(hold->mutex);
        hold->released = true;
        hold->changed.notify_all();
    };
    OnTerminal run(with({BOARDFLASH_BIN}, with(portArgs(), {"--baud", "115200", "--board", "Board1", "--url",
                                                           image(10000)})),
                   6, 60);
    ::testing::ScreenModel screen(6, 60);
    std::size_t fed = 0;
    // Feeds the model until the screen shows `lines`, for up to 10 s.
    const auto shows = [&](const std::vector<std::string>& lines) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (screen.screen() != lines && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::string out = run.out();
            screen.feed(out.substr(fed));
            fed = out.size();
        }
        return screen.screen();
    };
    const std::vector<std::string> port = ports();
    std::size_t width = 0;
    for (const std::string& name : port) {
        width = std::max(width, name.size());
    }
    const auto line = [&](int i, const std::string& rest, std::size_t columns) {
        const std::string padded = port[static_cast<std::size_t>(i)] + std::string(width - port[static_cast<std::size_t>(i)].size(), ' ');
        std::string text = (padded + "  Board1  " + rest).substr(0, columns - 1);
        return text.erase(text.find_last_not_of(' ') + 1);
    };
    const std::string writing = "[########------------]  40%  writing";  // 4096 of 10000 bytes

    std::vector<std::string> small;
    for (int i = 0; i < 4; ++i) {
        small.push_back(line(i, writing, 60));
    }
    small.insert(small.end(), {"and 4 more boards: 4 writing", ""});
    EXPECT_EQ(shows(small), small);
    EXPECT_TRUE(screen.scrollback().empty());

    run.resize(12, 50);
    screen.resize(12, 50);
    std::vector<std::string> resized;
    for (int i = 0; i < count; ++i) {
        resized.push_back(line(i, writing, 50));
    }
    resized.insert(resized.end(), 4, "");
    EXPECT_EQ(shows(resized), resized);
    release();

    EXPECT_EQ(run.status(), 0) << run.out();
    screen.feed(run.out().substr(fed));
    EXPECT_TRUE(screen.unknown().empty()) << screen.unknown().front();
    // Every board's line once, in its last state, then the table.
    std::vector<std::string> seen = screen.scrollback();
    const std::vector<std::string> last = screen.screen();
    seen.insert(seen.end(), last.begin(), last.end());
    std::vector<std::string> drawn;
    for (const std::string& text : seen) {
        EXPECT_EQ(text.find("more board"), std::string::npos) << text;
        if (text.find("Board1  [") != std::string::npos) {
            drawn.push_back(text);
        }
    }
    std::vector<std::string> done;
    for (int i = 0; i < count; ++i) {
        done.push_back(line(i, "[####################] 100%  done", 50));
    }
    EXPECT_EQ(drawn, done);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "8 of 8 boards done, 0 failed"), seen.end());
}

// On a terminal: every board's line redrawn in place, then the table.
TEST_F(Station, OnATerminalEachBoardHasOneLineRedrawnInPlace) {
    const std::string url = image(60000);
    add();
    add();
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);  // the output as written, "\n" not turned into "\r\n"
    ::tcsetattr(slave, TCSANOW, &raw);
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    ::ioctl(slave, TIOCSWINSZ, &size);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave, 1);
    posix_spawn_file_actions_addclose(&actions, master);
    std::vector<std::string> argv = with({BOARDFLASH_BIN}, with(portArgs(), {"--baud", "115200", "--board",
                                                                            "Board1", "--url", url}));
    std::vector<char*> pointers;
    for (std::string& arg : argv) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    std::vector<std::string> environment{"TERM=xterm"};
    std::vector<char*> env{environment[0].data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(slave);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("\x1b[2A\r\x1b[2K"), std::string::npos) << out;
    // The last drawing: both boards done, then the table.
    const std::string last = out.substr(out.rfind("\x1b[2A"));
    const std::vector<std::string> port = ports();
    const std::string pad(port[0].size() < port[1].size() ? 1 : 0, ' ');
    EXPECT_TRUE(last.starts_with("\x1b[2A\r\x1b[2K" + port[0] + pad + "  Board1  [####################] 100%  done\n"
                                 "\r\x1b[2K" + port[1]))
        << last;
    const Summary summary = summaryOf(last.substr(last.find("\n\n")), port, false);
    EXPECT_EQ(summary.closing, "2 of 2 boards done, 0 failed\n");
    EXPECT_EQ(summary.rows.size(), 2u);
    for (const auto& board : boards) {
        EXPECT_EQ(board->image(), contents(url));
    }
}

}  // namespace
}  // namespace boardflash
