// The parts of a run of many boards on their own: the plan parser as a table
// of good and malformed plans, port patterns and port keys over port lists,
// the runner's retries on scripted lines, the views and the summary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "fake_line.h"
#include "opening/port_names.h"
#include "protocol/frame.h"
#include "report/diagnostics.h"
#include "report/plain_view.h"
#include "station/plan.h"
#include "station/runner.h"
#include "report/summary.h"
#include "report/terminal_view.h"

namespace boardflash {
namespace {

TEST(Plan, ReadsBoardsWithTheirLinesSpeedsAndImages) {
    const std::string text =
        "\xEF\xBB\xBF# station 3, left rack\r\n"
        "port, board ,image,baud\r\n"
        "\r\n"
        "/dev/ttyUSB0,Board1,fw/one.bin,115200\r\n"
        "  # a spare, unplugged\n"
        "\"rfc2217://rack7:2000?ign_set_control&timeout=10\",\"Board, \"\"two\"\"\",/abs/two.bin,\n"
        "usb:0403:6001:A50285BI , Board3 , three.bin , 57600";
    const std::vector<PlannedBoard> boards = parsePlan(text, "/plans");
    ASSERT_EQ(boards.size(), 3u);
    EXPECT_EQ(boards[0].port, "/dev/ttyUSB0");
    EXPECT_EQ(boards[0].image, "/plans/fw/one.bin");
    EXPECT_EQ(boards[0].baud, "115200");
    EXPECT_EQ(boards[0].line, 4);
    EXPECT_EQ(boards[1].port, "rfc2217://rack7:2000?ign_set_control&timeout=10");
    EXPECT_EQ(boards[1].board, "Board, \"two\"");
    EXPECT_EQ(boards[1].image, "/abs/two.bin");
    EXPECT_EQ(boards[1].baud, std::nullopt);
    EXPECT_EQ(boards[1].line, 6);
    EXPECT_EQ(boards[2].port, "usb:0403:6001:A50285BI");
    EXPECT_EQ(boards[2].board, "Board3");
    EXPECT_EQ(boards[2].image, "/plans/three.bin");
    EXPECT_EQ(boards[2].baud, "57600");

    // Columns in another order, without baud; no folder leaves paths as they are.
    const std::vector<PlannedBoard> reordered = parsePlan("image,port,board\nfw.bin,COM5,B\n", "");
    ASSERT_EQ(reordered.size(), 1u);
    EXPECT_EQ(reordered[0].port, "COM5");
    EXPECT_EQ(reordered[0].board, "B");
    EXPECT_EQ(reordered[0].image, "fw.bin");
}

TEST(Plan, RefusesEveryMalformedFormNamingTheLine) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "no header line"},
        {"# only a comment\n\n", "no header line"},
        {"port,board,image\n", "no boards"},
        {"port,board,image\n# none\n", "no boards"},
        {"port,board,image,speed\n", "line 1: unknown column \"speed\""},
        {"\n#c\nport,board\n", "line 3: no column image"},
        {"port,board,image,port\n", "line 1: the column port is named twice"},
        {"port,board,image\nA,B\n", "line 2: 2 fields where the header has 3"},
        {"port,board,image\nA,B,C,D\n", "line 2: 4 fields where the header has 3"},
        {"port,board,image\nA,,C\n", "line 2: no board"},
        {"port,board,image\n ,B,C\n", "line 2: no port"},
        {"port,board,image,baud\nA,B,\"\",9600\n", "line 2: no image"},
        {"port,board,image,baud\nA,B,C,fast\n", "line 2: the baud \"fast\" is not a positive decimal integer"},
        {"port,board,image,baud\nA,B,C,0\n", "line 2: the baud \"0\""},
        {"port,board,image,baud\nA,B,C,4294967296\n", "line 2: the baud \"4294967296\""},
        {"port,board,image\nA,B,C\n#\nA,D,E\n", "line 4: the port A is named twice, also on line 2"},
        {"port,board,image\n\"A,B,C\n", "line 2: a quoted field does not end"},
        {"port,board,image\n\"A\"x,B,C\n", "line 2: text after a quoted field"},
        {"port,board,image\nA\"x,B,C\n", "line 2: a quote inside a field that is not quoted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parsePlan(c.text, "/plans");
            ADD_FAILURE() << "accepted";
        } catch (const PlanError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with(c.message)) << error.what();
        }
    }
}

PortInfo usbPort(const std::string& device, const std::string& vid, const std::string& pid,
                 const std::string& serial) {
    PortInfo port;
    port.device = device;
    port.usb = true;
    port.vendorId = vid;
    port.productId = pid;
    port.serialNumber = serial;
    return port;
}

TEST(PortNames, APatternStandsForEveryMatchingPort) {
    const std::vector<PortInfo> ports = {usbPort("/dev/ttyUSB0", "0403", "6001", "A1"),
                                         usbPort("/dev/ttyUSB1", "1209", "0001", "B"),
                                         usbPort("/dev/ttyUSB2", "0403", "6001", "A2")};
    EXPECT_TRUE(isPortPattern("usb:0403:6001:*"));
    EXPECT_TRUE(isPortPattern("USB:0403:6001:*"));
    for (const char* name : {"usb:0403:6001", "usb:0403:6001:A*", "/dev/ttyUSB*", "usb:0403:*"}) {
        EXPECT_FALSE(isPortPattern(name)) << name;
    }
    EXPECT_EQ(expandPortPattern(ports, "usb:0403:6001:*"), (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB2"}));
    EXPECT_EQ(expandPortPattern(ports, "usb:0403:6001:*"), expandPortPattern(ports, "usb:0403:6001:*"));
    try {
        expandPortPattern(ports, "usb:0403:6015:*");
        ADD_FAILURE() << "matched";
    } catch (const PortError& error) {
        EXPECT_EQ(error.fault, PortFault::notFound);
        EXPECT_STREQ(error.what(), "no serial port matches usb:0403:6015:*");
    }
    EXPECT_THROW(expandPortPattern(ports, "usb:04:6001:*"), PortError);
}

TEST(PortNames, TwoNamesOfOnePortHaveOneKey) {
    const std::vector<PortInfo> ports = {usbPort("/dev/null", "0403", "6001", "A1")};
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"/dev/null", "/dev/../dev/null", true},
        {"usb:0403:6001:A1", "/dev/null", true},    // the identity and the device it chooses
        {"usb:0403:6001", "/dev/null", true},
        {"rfc2217://Rack7:2000", "socket://rack7:2000?timeout=3", true},
        {"rfc2217://rack7:2000", "rfc2217://rack7:2001", false},
        {"COM5", "\\\\.\\com5", true},
        {"COM5", "COM15", false},
        {"usb:0403:6001:ZZ", "/dev/null", false},  // chooses nothing: fails on its own
        {"/dev/zero", "/dev/null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(portKey(ports, c.a) == portKey(ports, c.b), c.same);
    }
}

// A board on a scripted line that answers everything, or fails its first
// `failures` openings in the given way.
struct ScriptedBoard {
    testing::FakeLine line;
    int failures = 0;
    PortFault fault = PortFault::other;
    int openings = 0;
};

Bytes okReplies(const Bytes& frame, std::size_t) {
    return frame[4] == typeIdentify ? testing::bytes("Board1\r\n") : testing::bytes("OK\r\n");
}

std::vector<BoardResult> runScripted(std::vector<ScriptedBoard>& boards, int retries, const BoardSink& sink = {}) {
    const std::string image = (std::filesystem::temp_directory_path() /
                               ("boardflash-station-" + std::to_string(::getpid()) + ".bin"))
                                  .string();
    std::ofstream(image, std::ios::binary) << std::string(5000, 'x');
    std::vector<PlannedBoard> planned;
    for (std::size_t i = 0; i < boards.size(); ++i) {
        boards[i].line.respond = okReplies;
        planned.push_back({"port" + std::to_string(i), "Board1", image, std::nullopt, 0});
    }
    StationContext context{
        [&boards](std::size_t i, Sink sink) {
            ScriptedBoard& board = boards[i];
            const auto open = [&board](const Text&, const Text&) {
                if (++board.openings <= board.failures) {
                    throw PortError("cannot open", board.fault, "port");
                }
                return board.line.port();
            };
            return UploadContext{open, board.line.clock(), std::move(sink)};
        },
        makeCancel(), retries, std::string("115200")};
    std::vector<BoardResult> results = runStation(planned, context, sink);
    std::filesystem::remove(image);
    return results;
}

TEST(Runner, RetriesOnlyTheBoardsThatFailedAndMayStillSucceed) {
    std::vector<ScriptedBoard> boards(4);
    boards[1].failures = 1;                                  // fails once, then succeeds
    boards[2].failures = 5;                                  // fails every time
    boards[3].failures = 5;
    boards[3].fault = PortFault::notFound;                   // a port that does not exist: never again
    std::mutex mutex;
    std::map<std::size_t, std::vector<int>> begun;          // board -> the attempts that began
    const std::vector<BoardResult> results = runScripted(boards, 2, [&](std::size_t i, int attempt, const Event& e) {
        if (std::holds_alternative<Begin>(e)) {
            const std::lock_guard lock(mutex);
            begun[i].push_back(attempt);
        }
    });
    const int attempts[] = {1, 2, 3, 1};
    const bool success[] = {true, true, false, false};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].attempts, attempts[i]);
        EXPECT_EQ(results[i].success, success[i]);
        EXPECT_EQ(boards[i].openings, attempts[i]);
        EXPECT_EQ(begun[i].size(), static_cast<std::size_t>(attempts[i]));
        EXPECT_EQ(results[i].failure.has_value(), !success[i]);
        // Taken before the port opens: failed boards have it too.
        EXPECT_EQ(results[i].imageSha256, "c59d3c0480cc2d71d8f646e735e92da65450311eec46e81a5db8c7e6e8a92054");  // sha256sum of 5000 x
    }
    EXPECT_EQ(closingLine(results), "2 of 4 boards done, 2 failed\n");
    EXPECT_EQ(results[3].failure->fault, PortFault::notFound);
}

TEST(Runner, WithoutRetriesEveryBoardGoesOnce) {
    std::vector<ScriptedBoard> boards(2);
    boards[0].failures = 1;
    const std::vector<BoardResult> results = runScripted(boards, 0);
    EXPECT_EQ(results[0].attempts, 1);
    EXPECT_FALSE(results[0].success);
    EXPECT_TRUE(results[1].success);
}

// Boards that tell at once from many threads: every line is whole and begins
// with its own board's port.
TEST(PlainView, LinesOfBoardsNeverMix) {
    std::vector<PlannedBoard> boards;
    for (int i = 0; i < 8; ++i) {
        boards.push_back({"/dev/port" + std::to_string(i), "B" + std::to_string(i), "fw.bin", std::nullopt, 0});
    }
    std::ostringstream out;
    const View view = plainView(out, boards, [](const Failure& f) { return f.reason; });
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < boards.size(); ++i) {
        threads.emplace_back([&, i] {
            view.sink(i, 1, Begin{boards[i].port, boards[i].board, "fw.bin", 40960, 10});
            view.sink(i, 1, Step{Stage::identifying});
            view.sink(i, 1, Step{Stage::sizing});
            view.sink(i, 1, Step{Stage::beginning});  // still writing: no line
            for (std::uint64_t k = 1; k <= 10; ++k) {
                view.sink(i, 1, Progress{k, 10, k * 4096, 40960});
            }
            Failure failure;
            failure.reason = "gone";
            view.sink(i, 1, End{.success = i % 2 == 0, .bytes = 40960, .total = 40960, .seconds = 1.5,
                                .failure = i % 2 == 0 ? std::nullopt : std::optional(failure), .reportDue = true});
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    view.finish();
    std::istringstream lines(out.str());
    std::map<std::string, std::vector<std::string>> told;
    const std::regex form(R"((/dev/port\d): (waiting|identifying B\d|writing fw\.bin \(40960 bytes\)|writing \d+%|done, 40960 bytes in 1\.50 s|failed: gone))");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, form)) << line;
        told[match[1]].push_back(line.substr(match[1].length() + 2));
    }
    ASSERT_EQ(told.size(), 8u);
    for (std::size_t i = 0; i < boards.size(); ++i) {
        const std::vector<std::string>& said = told[boards[i].port];
        ASSERT_EQ(said.size(), 14u);  // waiting, identifying, writing, ten tenths, the end
        EXPECT_EQ(said[1], "identifying " + boards[i].board);
        EXPECT_EQ(said[3], "writing 10%");
        EXPECT_EQ(said[12], "writing 100%");
        EXPECT_EQ(said[13], i % 2 == 0 ? "done, 40960 bytes in 1.50 s" : "failed: gone");
    }
}

TEST(TerminalView, ALineHasPortBoardBarPercentAndState) {
    const PlannedBoard board{"/dev/ttyUSB0", "Board1", "fw.bin", std::nullopt, 0};
    BoardStatus status{BoardState::writing, 1, 5000, 10000, 0, {}};
    EXPECT_EQ(terminalLine(board, status, 14, 8, 80), "/dev/ttyUSB0    Board1    [##########----------]  50%  writing");
    status = BoardStatus{BoardState::failed, 2, 4096, 10000, 9, "the identify frame: nothing came"};
    EXPECT_EQ(terminalLine(board, status, 12, 6, 120),
              "/dev/ttyUSB0  Board1  [########------------]  40%  failed (attempt 2): the identify frame: nothing came");
    // Never as wide as the terminal, so that no line wraps.
    EXPECT_EQ(terminalLine(board, status, 12, 6, 40).size(), 39u);
    EXPECT_EQ(terminalLine(board, BoardStatus{BoardState::done, 1, 0, 0, 0, {}}, 4, 2, 80),
              "/de~  B~  [####################] 100%  done");
}

TEST(TerminalView, RedrawsEveryBoardInPlaceAndEndsDrawn) {
    const std::vector<PlannedBoard> boards = {{"A", "B1", "fw", std::nullopt, 0}, {"C", "B2", "fw", std::nullopt, 0}};
    std::ostringstream out;
    const View view = terminalView(out, boards, {}, 80);
    view.sink(0, 1, Begin{std::string("A"), "B1", "fw", 100, 1});
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    view.sink(0, 1, End{.success = true, .bytes = 100, .total = 100, .seconds = 1, .reportDue = true});
    Failure failure;
    failure.reason = "no such port";
    view.sink(1, 1, End{.failure = failure, .reportDue = true});
    view.finish();
    const std::string text = out.str();
    EXPECT_NE(text.find("\x1b[2A"), std::string::npos);  // back up over both lines
    const std::string last = text.substr(text.rfind("\x1b[2A"));
    EXPECT_EQ(last, "\x1b[2A\r\x1b[2KA  B1  [####################] 100%  done\n"
                    "\r\x1b[2KC  B2  [--------------------]   0%  failed: no such port\n");
}

// The table, the report and the -v lines after them put one cause into
// words, each with its own prefix.
TEST(Summary, TableReportAndCauseLinesSayOneCause) {
    const std::vector<PlannedBoard> boards = {{"/dev/ttyUSB0", "Board1", "/fw/a.bin", std::nullopt, 2},
                                              {"socket://rack:2000", "B,2", "/fw/b \"new\".bin", std::nullopt, 3}};
    Failure failure;
    failure.step = "the identify frame";
    failure.reason = "no reply";
    failure.timedOut = true;
    failure.expected = testing::bytes("B,2\r\n");
    const std::string sha = "e4ee97ec252749d2096447e849628d0d7734f51700416eefbb33574bf0b3ee75";
    const std::vector<BoardResult> results = {{true, 10000, 10000, 1.234, 1, std::nullopt, false, sha},
                                              {false, 0, 10000, 9.5, 3, failure, false, ""}};
    const std::string cause = R"(the identify frame: no reply; expected "B,2\r\n", nothing came)";
    EXPECT_EQ(summaryTable(boards, results, failureCause),
              "port                board   bytes  seconds  attempts  result  cause\n"
              "/dev/ttyUSB0        Board1  10000  1.23     1         done\n"
              "socket://rack:2000  B,2     0      9.50     3         failed  " + cause + "\n");
    EXPECT_EQ(closingLine(results), "1 of 2 boards done, 1 failed\n");
    EXPECT_EQ(reportCsv(boards, results, failureCause, resultCode),
              "port,board,image,result,bytes,seconds,attempts,code,message,image_sha256\n"
              "/dev/ttyUSB0,Board1,/fw/a.bin,done,10000,1.23,1,,," + sha + "\n"
              "socket://rack:2000,\"B,2\",\"/fw/b \"\"new\"\".bin\",failed,0,9.50,3,no_reply,"
              R"("the identify frame: no reply; expected ""B,2\r\n"", nothing came")" ",\n");
    EXPECT_EQ(causeLines(boards, results),
              "boardflash: socket://rack:2000: error: " + cause + "\n"
              "boardflash: socket://rack:2000: hint: no echo: check that the board is connected to this port, "
              "powered and in its loader, and that --baud is the loader's speed\n");
}

}  // namespace
}  // namespace boardflash
