// The parts of a run of many boards on their own: the plan parser as a table
// of good and malformed plans, port patterns and port keys over port lists,
// the runner's retries on scripted lines, the views and the summary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>

#include "fake_line.h"
#include "opening/port_names.h"
#include "protocol/frame.h"
#include "report/diagnostics.h"
#include "report/plain_view.h"
#include "report/check_table.h"
#include "station/check.h"
#include "station/fingerprints.h"
#include "station/boards.h"
#include "station/plan.h"
#include "station/runner.h"
#include "report/summary.h"
#include "report/columns.h"
#include "report/terminal_view.h"

namespace boardflash {
namespace {

// Parsing is checked through each PlannedBoard's fields: the port, the board, the image resolved
// against the folder, the optional baud kept as text, and the plan line the board came from.
TEST(Plan, ReadsBoardsWithTheirLinesSpeedsAndImages) {
    // The plan mixes every tolerated form at once: a leading UTF-8 byte-order mark, CRLF and LF
    // endings, a comment before the header, spaces around header names and fields, a blank line,
    // an indented comment, a quoted port, a quoted board holding a comma and doubled quotes, and
    // an empty last baud field.
    const std::string text =
        "\xEF\xBB\xBF# station 3, left rack\r\n"
        "port, board ,image,baud\r\n"
        "\r\n"
        "/dev/ttyUSB0,Board1,fw/one.bin,115200\r\n"
        "  # a spare, unplugged\n"
        "\"rfc2217://rack7:2000?ign_set_control&timeout=10\",\"Board, \"\"two\"\"\",/abs/two.bin,\n"
        "usb:0403:6001:A50285BI , Board3 , three.bin , 57600";
    // The second argument is the folder that images are resolved against: the relative fw/one.bin
    // and three.bin gain /plans/ in front, while the absolute /abs/two.bin is kept as written.
    const std::vector<PlannedBoard> boards = parsePlan(text, "/plans");
    ASSERT_EQ(boards.size(), 3u);
    EXPECT_EQ(boards[0].port, "/dev/ttyUSB0");
    EXPECT_EQ(boards[0].image, "/plans/fw/one.bin");
    EXPECT_EQ(boards[0].baud, "115200");
    EXPECT_EQ(boards[0].line, 4);
    EXPECT_EQ(boards[1].port, "rfc2217://rack7:2000?ign_set_control&timeout=10");
    // The quoted field keeps its comma, and each doubled quote inside it becomes one quote.
    EXPECT_EQ(boards[1].board, "Board, \"two\"");
    EXPECT_EQ(boards[1].image, "/abs/two.bin");
    // An empty baud field leaves baud unset rather than holding an empty string.
    EXPECT_EQ(boards[1].baud, std::nullopt);
    EXPECT_EQ(boards[1].line, 6);
    // Spaces around unquoted fields are trimmed, and the last line needs no line ending.
    EXPECT_EQ(boards[2].port, "usb:0403:6001:A50285BI");
    EXPECT_EQ(boards[2].board, "Board3");
    EXPECT_EQ(boards[2].image, "/plans/three.bin");
    EXPECT_EQ(boards[2].baud, "57600");

    // Columns in another order and any case, without baud; no folder leaves paths as they are.
    const std::vector<PlannedBoard> reordered = parsePlan("Image,PORT,board\nfw.bin,COM5,B\n", "");
    // With the header Image,PORT,board, fields are assigned by the header's names, not by
    // position, so the second field, COM5, is the port.
    ASSERT_EQ(reordered.size(), 1u);
    EXPECT_EQ(reordered[0].port, "COM5");
    EXPECT_EQ(reordered[0].board, "B");
    // The empty folder leaves fw.bin relative.
    EXPECT_EQ(reordered[0].image, "fw.bin");
}

// Each malformed plan must throw a PlanError whose message begins with the expected text;
// comparing only the start lets messages such as the baud ones carry more words after the quoted
// value.
TEST(Plan, RefusesEveryMalformedFormNamingTheLine) {
    // The UTF-16 cases are built with explicit lengths because they hold zero bytes, which would
    // end a plain literal early. One begins with the little-endian byte-order mark and the other
    // with a zero byte, and both are refused alike.
    const struct {
        // The plan text, a std::string so that a case can carry zero bytes.
        std::string text;
        const char* message;
    } cases[] = {
        {"", "no header line"},
        {"# only a comment\n\n", "no header line"},
        {"port,board,image\n", "no boards"},
        {"port,board,image\n# none\n", "no boards"},
        {"port,board,image,speed\n", "line 1: unknown column \"speed\""},
        {"\n#c\nport,board\n", "line 3: no column image"},
        {"Port,board,image,PORT\n", "line 1: the column port is named twice"},
        {std::string("\xFF\xFEp\0o\0r\0t\0", 10), "the plan is UTF-16 text: save it as UTF-8"},
        {std::string("\0p\0o\0r\0t", 8), "the plan is UTF-16 text: save it as UTF-8"},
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
    // Every case runs even after one fails, and the plan text in the trace names the failing case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parsePlan(c.text, "/plans");
            // Reached only if parsePlan returned, and a malformed plan must never yield boards.
            ADD_FAILURE() << "accepted";
        } catch (const PlanError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with(c.message)) << error.what();
        }
    }
}

// Builds a PortInfo for a USB device with the given vendor, product and serial; the usb: names in
// the port tests match against these fields.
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

// A pattern is only usb:VID:PID:* with the whole serial given as the star, and the prefix may be
// in any case. A star in part of the serial, a missing serial part, a path glob or a star in place
// of the product all make plain names.
TEST(PortNames, APatternStandsForEveryMatchingPort) {
    const std::vector<PortInfo> ports = {usbPort("/dev/ttyUSB0", "0403", "6001", "A1"),
                                         usbPort("/dev/ttyUSB1", "1209", "0001", "B"),
                                         usbPort("/dev/ttyUSB2", "0403", "6001", "A2")};
    EXPECT_TRUE(isPortPattern("usb:0403:6001:*"));
    EXPECT_TRUE(isPortPattern("USB:0403:6001:*"));
    for (const char* name : {"usb:0403:6001", "usb:0403:6001:A*", "/dev/ttyUSB*", "usb:0403:*"}) {
        EXPECT_FALSE(isPortPattern(name)) << name;
    }
    // Expansion keeps the devices whose vendor and product match, in the order of the port list;
    // ttyUSB1 has another vendor and drops out.
    EXPECT_EQ(expandPortPattern(ports, "usb:0403:6001:*"), (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB2"}));
    // Two expansions of one list give the same devices in the same order.
    EXPECT_EQ(expandPortPattern(ports, "usb:0403:6001:*"), expandPortPattern(ports, "usb:0403:6001:*"));
    // A pattern that matches no port throws a PortError with the notFound fault and a message
    // naming the pattern, rather than returning an empty list.
    try {
        expandPortPattern(ports, "usb:0403:6015:*");
        ADD_FAILURE() << "matched";
    } catch (const PortError& error) {
        EXPECT_EQ(error.fault, PortFault::notFound);
        EXPECT_STREQ(error.what(), "no serial port matches usb:0403:6015:*");
    }
    // A vendor of two digits instead of four also throws a PortError.
    EXPECT_THROW(expandPortPattern(ports, "usb:04:6001:*"), PortError);
}

// Each case says whether two names must share one key. Only /dev/null is listed as a USB device,
// so every usb: name resolves against it.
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
    // The fake serial line whose port every successful opening returns.
    testing::FakeLine line;
    // How many of the first openings throw; every opening after that succeeds.
    int failures = 0;
    // The PortFault carried by each thrown PortError; the retry tests show it decides whether the
    // board is tried again.
    PortFault fault = PortFault::other;
    // Counts every call to the open function, whether it failed or not.
    int openings = 0;
    bool noImage = false;  // its image is not there: it fails before its port opens
};

// Byte 4 of the frame is compared with typeIdentify. An identify frame gets the name Board1, which
// every scripted board is planned with, and any other frame gets OK, so an upload passes once its
// port opens. The size argument is ignored.
Bytes okReplies(const Bytes& frame, std::size_t) {
    return frame[4] == typeIdentify ? testing::bytes("Board1\r\n") : testing::bytes("OK\r\n");
}

// Runs the station over the scripted boards with one shared 5000-byte image and returns the
// results. retries is the station's retry count, sink sees every board's events, and adjust may
// change the context, such as jobs or the thread starter, just before the run.
std::vector<BoardResult> runScripted(std::vector<ScriptedBoard>& boards, int retries, const BoardSink& sink = {},
                                     const std::function<void(StationContext&)>& adjust = {}) {
    // The process id in the name keeps test processes that run at the same time from sharing one
    // image file.
    const std::string image = (std::filesystem::temp_directory_path() /
                               ("boardflash-station-" + std::to_string(::getpid()) + ".bin"))
                                  .string();
    // The image is 5000 bytes of 'x', and the fingerprint expected in the retry test is that of
    // this content.
    std::ofstream(image, std::ios::binary) << std::string(5000, 'x');
    std::vector<PlannedBoard> planned;
    for (std::size_t i = 0; i < boards.size(); ++i) {
        // Every line answers with okReplies, so only openings can fail.
        boards[i].line.respond = okReplies;
        // Ports are named port0, port1 and so on. A noImage board points at a path beside the
        // image that is never written, and the plan line, the last field, is 0.
        planned.push_back({"port" + std::to_string(i), "Board1", boards[i].noImage ? image + ".missing" : image,
                           std::nullopt, 0});
    }
    // The context starts with the factory that builds each board's UploadContext from its index:
    // an open function that counts and fails as scripted, the line's clock and the sink. The
    // cancel, the retry count and the run's speed follow.
    StationContext context{
        [&boards](std::size_t i, Sink sink) {
            // A reference into the vector, so the vector must not grow while the run uses it.
            ScriptedBoard& board = boards[i];
            const auto open = [&board](const Text&, const Text&) {
                // The count rises before the comparison: with failures set to 1, the first opening
                // throws and the second returns the port.
                if (++board.openings <= board.failures) {
                    throw PortError("cannot open", board.fault, "port");
                }
                return board.line.port();
            };
            return UploadContext{open, board.line.clock(), std::move(sink)};
        },
        makeCancel(), retries, std::string("115200")};
    if (adjust) {
        adjust(context);
    }
    // The tests index the results by board, so runStation gives them in plan order.
    std::vector<BoardResult> results = runStation(planned, context, sink);
    // The image is removed only after a normal return; an exception from runStation leaves it in
    // the temp folder.
    std::filesystem::remove(image);
    return results;
}

// The path checked up front may have become a FIFO by the time the file is
// opened: neither opening waits for a reader or a writer.
TEST(PlanAndReportFiles, AFifoInTheirPlaceFailsAtTheOpeningWithoutWaiting) {
    // The folder name carries the process id so that parallel test processes do not collide.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("fifo-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string fifo = (dir / "fifo").string();
    // mkfifo is POSIX. The FIFO has no reader and no writer, so any blocking open of it would hang
    // here instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    try {
        // readPlanFile must refuse the FIFO with a PlanError that names it, rather than wait on
        // it.
        readPlanFile(fifo);
        ADD_FAILURE() << "a FIFO was read as a plan";
    } catch (const PlanError& error) {
        EXPECT_STREQ(error.what(), ("cannot read the plan " + fifo + ": not a regular file").c_str());
    }
    try {
        // writeReportFile refuses the FIFO too, with a runtime_error whose message has the same
        // form.
        writeReportFile(fifo, "x");
        ADD_FAILURE() << "a FIFO was written as a report";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), ("cannot write the report " + fifo + ": not a regular file").c_str());
    }
    // A regular file is replaced whole, a longer one too.
    const std::string report = (dir / "report.csv").string();
    std::ofstream(report) << "an older, longer report\n";
    // The 24-byte older report shrinks to the 4 bytes written, so the writing truncates the file
    // rather than overwriting it in place.
    writeReportFile(report, "new\n");
    std::ifstream written(report);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "new\n");
    // remove_all takes the FIFO and the report along with the folder.
    std::filesystem::remove_all(dir);
}

// With retries 2 a board has up to three attempts. Board 1's one failure is followed by success on
// attempt 2, and board 2's five scripted failures outlast all three attempts. Boards 3 and 4 carry
// faults that are not retried, and board 5 never reaches its port.
TEST(Runner, RetriesOnlyTheBoardsThatFailedAndMayStillSucceed) {
    std::vector<ScriptedBoard> boards(6);
    boards[1].failures = 1;                                  // fails once, then succeeds
    boards[2].failures = 5;                                  // fails every time
    boards[3].failures = 5;
    boards[3].fault = PortFault::notFound;                   // a port that does not exist: never again
    boards[4].failures = 5;
    boards[4].fault = PortFault::badName;                    // a malformed usb: name or URL option: never again
    boards[5].noImage = true;                                // failed before its port opened: never again
    // The sink is called from the boards' own threads, so the map is guarded.
    std::mutex mutex;
    std::map<std::size_t, std::vector<int>> begun;          // board -> the attempts that began
    // Records, for each board, the attempt number of every Begin event.
    const std::vector<BoardResult> results = runScripted(boards, 2, [&](std::size_t i, int attempt, const Event& e) {
        if (std::holds_alternative<Begin>(e)) {
            const std::lock_guard lock(mutex);
            begun[i].push_back(attempt);
        }
    });
    // The expected values per board: the attempts made, the openings tried and the success.
    const int attempts[] = {1, 2, 3, 1, 1, 1};
    // Board 5 has one attempt but no openings: its image is missing, so the attempt fails before
    // the open function runs.
    const int openings[] = {1, 2, 3, 1, 1, 0};
    const bool success[] = {true, true, false, false, false, false};
    for (std::size_t i = 0; i < boards.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].attempts, attempts[i]);
        EXPECT_EQ(results[i].success, success[i]);
        EXPECT_EQ(boards[i].openings, openings[i]);
        // Board 5 sends no Begin, and every other board sends one Begin per attempt.
        EXPECT_EQ(begun[i].size(), static_cast<std::size_t>(i == 5 ? 0 : attempts[i]));
        // A failure is kept exactly when the board did not succeed. Board 1 succeeded on its
        // second attempt, so its failure is empty although its first attempt failed.
        EXPECT_EQ(results[i].failure.has_value(), !success[i]);
        // Every attempt's cause is kept: those before the last apart.
        EXPECT_EQ(results[i].earlier.size(), static_cast<std::size_t>(attempts[i] - 1));
        for (const Failure& failure : results[i].earlier) {
            // The scripted line fails only at opening, so every earlier attempt failed at that
            // step.
            EXPECT_EQ(failure.step, "opening the port");
        }
        // Taken before the port opens: failed boards have it too.
        EXPECT_EQ(results[i].imageSha256, i == 5 ? "" : "c59d3c0480cc2d71d8f646e735e92da65450311eec46e81a5db8c7e6e8a92054");
    }
    // Boards 0 and 1 succeeded, and the other four failed.
    EXPECT_EQ(closingLine(results), "2 of 6 boards done, 4 failed\n");
    // The failure keeps the PortFault of the last opening, and board 5's cause records that its
    // image was not found.
    EXPECT_EQ(results[3].failure->fault, PortFault::notFound);
    EXPECT_EQ(results[5].failure->cause, Cause::imageNotFound);
}

// With retries 0 every board has exactly one attempt: board 0's single scripted failure is final,
// while board 1 succeeds.
TEST(Runner, WithoutRetriesEveryBoardGoesOnce) {
    std::vector<ScriptedBoard> boards(2);
    boards[0].failures = 1;
    const std::vector<BoardResult> results = runScripted(boards, 0);
    EXPECT_EQ(results[0].attempts, 1);
    EXPECT_FALSE(results[0].success);
    EXPECT_TRUE(results[1].success);
}

// --jobs 2: never more than two boards between their begin and their end,
// the others told as waiting their turn, and every board done. Each begin
// lingers so that boards without a limit would overlap.
TEST(Runner, AtMostJobsBoardsAtOnce) {
    // Five boards with jobs 2: two of them start, and the queued hook reports the other three.
    std::vector<ScriptedBoard> boards(5);
    std::mutex mutex;
    // The number of boards now between Begin and End, and the highest value that count reached.
    int running = 0;
    int most = 0;
    std::vector<std::size_t> queued;
    const std::vector<BoardResult> results = runScripted(
        boards, 0,
        [&](std::size_t, int, const Event& e) {
            if (std::holds_alternative<Begin>(e)) {
                {
                    const std::lock_guard lock(mutex);
                    // The count rises under the lock, but the 30 ms sleep follows outside it, so
                    // other boards' events are not held back while one board lingers.
                    most = std::max(most, ++running);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            } else if (std::holds_alternative<End>(e)) {
                const std::lock_guard lock(mutex);
                --running;
            }
        },
        [&](StationContext& context) {
            // Set after runScripted built the context and before runStation reads it.
            context.jobs = 2;
            context.queued = [&](std::size_t board, int attempt) {
                // Every queued call here is for a first attempt, since no board fails.
                EXPECT_EQ(attempt, 1);
                const std::lock_guard lock(mutex);
                queued.push_back(board);
            };
        });
    // most is exactly 2, not merely at most 2: with each Begin lingering 30 ms, the two running
    // boards do overlap, and a third never joins them.
    EXPECT_EQ(most, 2);
    // The waiting boards are reported in plan order, 2, 3 and 4, after boards 0 and 1 took the two
    // places.
    EXPECT_EQ(queued, (std::vector<std::size_t>{2, 3, 4}));
    EXPECT_EQ(closingLine(results), "5 of 5 boards done, 0 failed\n");
}

// A system that gives no thread: every board fails alone, with the cause and
// its end told, rather than the program aborting. One that gives fewer
// threads than asked runs every board on those it gave.
TEST(Runner, ThreadsThatCannotStart) {
    // given is how many threads startThread creates before every further request throws EAGAIN as
    // a system_error.
    const struct {
        int given;  // threads the system gives
        // The closing line expected for that case.
        const char* closing;
    } cases[] = {
        {0, "0 of 3 boards done, 3 failed\n"},
        {1, "3 of 3 boards done, 0 failed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        // Fresh boards for each case, so the opening counters do not carry over.
        std::vector<ScriptedBoard> boards(3);
        std::mutex mutex;
        std::map<std::size_t, int> ends;
        const std::vector<BoardResult> results = runScripted(
            boards, 1,
            [&](std::size_t i, int, const Event& e) {
                // Every End is counted per board. With no threads, each End must carry a failure
                // whose reason holds the generic category's message for EAGAIN.
                if (const End* end = std::get_if<End>(&e)) {
                    const std::lock_guard lock(mutex);
                    ++ends[i];
                    if (c.given == 0) {
                        // An ASSERT inside this lambda returns from the lambda only, so the count
                        // above is kept either way.
                        ASSERT_TRUE(end->failure);
                        EXPECT_EQ(end->failure->reason,
                                  "cannot start an upload: " + std::generic_category().message(EAGAIN));
                    }
                }
            },
            [&](StationContext& context) {
                // started is the lambda's own counter, kept across calls because the lambda is
                // mutable. With given 1, the first call returns a Thread made from the work and
                // uploadStackBytes, and every later call throws.
                context.startThread = [started = 0, &c](std::function<void()> work) mutable {
                    if (started++ >= c.given) {
                        throw std::system_error(EAGAIN, std::generic_category());
                    }
                    return Thread(std::move(work), uploadStackBytes);
                };
            });
        // With given 0 every board fails; with given 1 all three boards succeed on the one thread
        // that was created.
        EXPECT_EQ(closingLine(results), c.closing);
        for (std::size_t i = 0; i < boards.size(); ++i) {
            // Without threads each board goes once more (--retry 1): the shortage may pass.
            EXPECT_EQ(ends[i], c.given == 0 ? 2 : 1);
            // attempts equals the number of Ends: two per board without threads, one with the
            // single thread.
            EXPECT_EQ(results[i].attempts, ends[i]);
        }
    }
}

// Whatever a board's thread meets outside the upload's own care (no memory
// left to make its context, say) ends that board with the cause and its end
// told; the program used to abort, every board lost.
TEST(Runner, AnExceptionInABoardsThreadFailsThatBoardAlone) {
    // Three boards with retries 2; board 1's UploadContext factory throws bad_alloc on every
    // attempt.
    std::vector<ScriptedBoard> boards(3);
    std::mutex mutex;
    // Every End event per board, copied out of the sink under the lock.
    std::map<std::size_t, std::vector<End>> ends;
    const std::vector<BoardResult> results = runScripted(
        boards, 2,
        [&](std::size_t i, int, const Event& e) {
            if (const End* end = std::get_if<End>(&e)) {
                const std::lock_guard lock(mutex);
                ends[i].push_back(*end);
            }
        },
        [&](StationContext& context) {
            // The factory that runScripted installed is copied into the wrapper first, so the
            // wrapper calls that copy rather than itself.
            context.uploadContext = [made = context.uploadContext](std::size_t i, Sink sink) {
                if (i == 1) {
                    // Thrown before any port opens, on each of board 1's attempts.
                    throw std::bad_alloc();
                }
                return made(i, std::move(sink));
            };
        });
    EXPECT_EQ(closingLine(results), "2 of 3 boards done, 1 failed\n");
    ASSERT_TRUE(results[1].failure);
    // The bad_alloc becomes the reason "not enough memory".
    EXPECT_EQ(results[1].failure->reason, "not enough memory");
    EXPECT_EQ(results[1].attempts, 3);  // a shortage may pass: retried as any other failure
    // Each of the three attempts reported its own End with that reason, while boards 0 and 2 ended
    // once each.
    ASSERT_EQ(ends[1].size(), 3u);
    for (const End& end : ends[1]) {
        ASSERT_TRUE(end.failure);
        EXPECT_EQ(end.failure->reason, "not enough memory");
    }
    EXPECT_EQ(ends[0].size(), 1u);
    EXPECT_EQ(ends[2].size(), 1u);
}

// Boards that tell at once from many threads: every line is whole and begins
// with its own board's port.
// Each image is read for its fingerprint once per run: again only once its
// stamp or the size asked changed, and never remembered when the reading gave
// nothing or the file changed while it was read.
TEST(Fingerprints, AnImageIsReadOnceUntilItChanges) {
    // The digest every reader in this test returns; its value only has to compare equal.
    const Sha256Digest digest{1, 2, 3};
    struct Case {
        const char* what;
        // Alters the file's stamp, or the size asked for, between the second and the third lookup.
        std::function<void(FileStamp& stamp, std::uint64_t& size)> change;
        // Whether the third lookup must read the file again.
        bool readAgain;
    };
    const Case cases[] = {
        {"nothing changed", [](FileStamp&, std::uint64_t&) {}, false},
        {"written", [](FileStamp& stamp, std::uint64_t&) { ++stamp.times[0]; }, true},
        {"replaced", [](FileStamp& stamp, std::uint64_t&) { ++stamp.identity[1]; }, true},
        {"grown", [](FileStamp& stamp, std::uint64_t&) { ++stamp.size; }, true},
        {"another size announced", [](FileStamp&, std::uint64_t& size) { --size; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same stamp. The stamper captures it by reference and returns
        // its current value, so a change shows at the next lookup.
        FileStamp stamp{10, {1, 2}, {3, 4}};
        int reads = 0;
        // onceEach wraps a reader that counts its calls and gives the digest, and a stamper for a
        // path. The Fingerprint it returns reads again whenever the path, the stamp or the size
        // differs from a remembered reading.
        const Fingerprint once = onceEach(
            [&](const std::string&, std::uint64_t, const Cancel&) {
                ++reads;
                return std::optional(digest);
            },
            [&](const std::string&) { return std::optional(stamp); });
        std::uint64_t size = 10;
        EXPECT_EQ(once("fw.bin", size, {}), digest);
        // The second lookup is answered from memory, so reads stays 1.
        EXPECT_EQ(once("fw.bin", size, {}), digest);
        c.change(stamp, size);
        EXPECT_EQ(once("fw.bin", size, {}), digest);
        // Traced for "written": reads is 1 after two lookups, then the stamp's time moves, the
        // third lookup reads, and reads becomes 2.
        EXPECT_EQ(reads, c.readAgain ? 2 : 1);
        // A new path is read even though its stamp and size equal those of fw.bin.
        EXPECT_EQ(once("other.bin", size, {}), digest);  // another path is another image
        EXPECT_EQ(reads, c.readAgain ? 3 : 2);
    }

    // What is not remembered: nothing read (an unreadable image, Ctrl-C), a
    // file changed under the reading, a file that cannot be stamped.
    struct Unkept {
        const char* what;
        // Whether the reader returns a digest or nothing.
        bool readGives;
        // Whether the reader moves the stamp's time while it reads.
        bool changesWhileRead;
        // Whether the stamper gives a stamp at all.
        bool stamped;
    };
    for (const Unkept& c : {Unkept{"nothing read", false, false, true}, Unkept{"changed while read", true, true, true},
                            Unkept{"no stamp", true, false, false}}) {
        SCOPED_TRACE(c.what);
        // A default stamp; all that matters is whether it changes during the reading.
        FileStamp stamp;
        int reads = 0;
        const Fingerprint once = onceEach(
            [&](const std::string&, std::uint64_t, const Cancel&) -> std::optional<Sha256Digest> {
                ++reads;
                // The stamp moves inside the reading, so the file looks changed under it.
                stamp.times[0] += c.changesWhileRead ? 1 : 0;
                return c.readGives ? std::optional(digest) : std::nullopt;
            },
            [&](const std::string&) { return c.stamped ? std::optional(stamp) : std::nullopt; });
        once("fw.bin", 10, {});
        // The second lookup still returns whatever the reader gives, but reads reaching 2 shows
        // that the first result was not remembered.
        EXPECT_EQ(once("fw.bin", 10, {}).has_value(), c.readGives);
        EXPECT_EQ(reads, 2);
    }
}

// Boards of one image start together: the others wait for the first reading
// rather than read the file each.
TEST(Fingerprints, BoardsStartingTogetherShareOneReading) {
    // reads is atomic because the reader runs on the calling threads.
    std::atomic<int> reads{0};
    // The stamp never changes, so a thread that arrives after the reading ends is served from
    // memory, and reads stays 1 however the threads are timed.
    const Fingerprint once = onceEach(
        [&](const std::string&, std::uint64_t, const Cancel&) {
            ++reads;
            // The reading takes 50 ms, so threads that start during it must wait for it rather
            // than start readings of their own.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return std::optional(Sha256Digest{7});
        },
        [](const std::string&) { return std::optional(FileStamp{}); });
    std::vector<std::thread> boards;
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i) {
        // Each thread adds 1 only if it got the digest {7}.
        boards.emplace_back([&] { answered += once("fw.bin", 0, {}) == Sha256Digest{7} ? 1 : 0; });
    }
    for (std::thread& board : boards) {
        board.join();
    }
    // Eight threads shared one reading, and every thread got the digest.
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(answered, 8);
}

// The stamp of a real file tells each way it can change from the file left alone.
TEST(Fingerprints, AFileStampShowsEveryChange) {
    // A real file, in a folder named with the process id.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("boardflash-stamp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "fw.bin").string();
    const struct {
        const char* what;
        std::function<void()> change;
        // Whether the stamp taken after the change must differ from the one taken before.
        bool changes;
    } cases[] = {
        {"left alone", [] {}, false},
        {"read", [&] { std::ifstream(path).get(); }, false},
        {"grown", [&] { std::ofstream(path, std::ios::app) << 'x'; }, true},
        {"written, same size, its time set",
         [&] {
             // Overwrites the first byte in place, so the size stays 8. The write time is then
             // pushed one second on, so the change shows even where the file system would record
             // the same time.
             std::fstream(path, std::ios::in | std::ios::out) << 'y';
             std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(1));
         },
         true},
        {"renamed over",
         [&] {
             const std::filesystem::path other = dir / "new.bin";
             // The replacement has the same eight bytes and is given the original's write time, so
             // only the file's identity differs after the rename.
             std::ofstream(other) << "abcdefgh";
             const auto time = std::filesystem::last_write_time(path);
             std::filesystem::last_write_time(other, time);
             std::filesystem::rename(other, path);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a freshly written eight-byte file, so the cases do not build on
        // one another.
        std::ofstream(path, std::ios::trunc) << "abcdefgh";
        const std::optional<FileStamp> before = fileStamp(path);
        ASSERT_TRUE(before);
        EXPECT_EQ(before->size, 8u);
        c.change();
        // Reading alone must leave the stamp equal, so nothing in it moves when the file is only
        // read; every other change here must make the stamp differ.
        EXPECT_EQ(fileStamp(path) != before, c.changes);
    }
    // A file that does not exist has no stamp.
    EXPECT_FALSE(fileStamp((dir / "missing.bin").string()));
    std::filesystem::remove_all(dir);
}

TEST(PlainView, LinesOfBoardsNeverMix) {
    // Eight boards on ports /dev/port0 to /dev/port7, all with the image fw.bin.
    std::vector<PlannedBoard> boards;
    for (int i = 0; i < 8; ++i) {
        boards.push_back({"/dev/port" + std::to_string(i), "B" + std::to_string(i), "fw.bin", std::nullopt, 0});
    }
    std::ostringstream out;
    // The describe function puts a failure into words using only its reason.
    const View view = plainView(out, boards, [](const Failure& f) { return f.reason; });
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < boards.size(); ++i) {
        // Each board sends its whole series of events from its own thread, at the same time as the
        // others.
        threads.emplace_back([&, i] {
            view.sink(i, 1, Begin{boards[i].port, boards[i].board, "fw.bin", 40960, 10});
            view.sink(i, 1, Step{Stage::identifying});
            view.sink(i, 1, Step{Stage::sizing});
            view.sink(i, 1, Step{Stage::beginning});  // still writing: no line
            for (std::uint64_t k = 1; k <= 10; ++k) {
                // Ten progress events of 4096 bytes each, so each one adds a tenth: 4096 of 40960
                // is 10%, and 40960 is 100%.
                view.sink(i, 1, Progress{k, 10, k * 4096, 40960});
            }
            Failure failure;
            failure.reason = "gone";
            // Even-numbered boards succeed; odd-numbered ones fail with the reason "gone".
            view.sink(i, 1, End{.success = i % 2 == 0, .bytes = 40960, .total = 40960, .seconds = 1.5,
                                .failure = i % 2 == 0 ? std::nullopt : std::optional(failure), .reportDue = true});
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // finish runs after every thread has joined and before the output is read.
    view.finish();
    std::istringstream lines(out.str());
    std::map<std::string, std::vector<std::string>> told;
    // A whole line is the port, a colon and a space, then exactly one of the allowed texts; a line
    // cut into by another board's text fails the match.
    const std::regex form(R"((/dev/port\d): (waiting|identifying B\d|writing fw\.bin \(40960 bytes\)|writing \d+%|done, 40960 bytes in 1\.50 s|failed: gone))");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, form)) << line;
        // Lines are grouped by port, with the port and ": " removed.
        told[match[1]].push_back(line.substr(match[1].length() + 2));
    }
    ASSERT_EQ(told.size(), 8u);
    for (std::size_t i = 0; i < boards.size(); ++i) {
        const std::vector<std::string>& said = told[boards[i].port];
        ASSERT_EQ(said.size(), 14u);  // waiting, identifying, writing, ten tenths, the end
        EXPECT_EQ(said[1], "identifying " + boards[i].board);
        // Index 3 is the first progress line: 0 is waiting, 1 identifying, 2 writing the image, 3
        // to 12 the ten tenths, and 13 the end.
        EXPECT_EQ(said[3], "writing 10%");
        EXPECT_EQ(said[12], "writing 100%");
        EXPECT_EQ(said[13], i % 2 == 0 ? "done, 40960 bytes in 1.50 s" : "failed: gone");
    }
}

// terminalLine takes the port label, the board, its status, the widths of the port and board
// columns, and the terminal's width.
TEST(TerminalView, ALineHasPortBoardBarPercentAndState) {
    const PlannedBoard board{"/dev/ttyUSB0", "Board1", "fw.bin", std::nullopt, 0};
    // 5000 of 10000 bytes is 50%, so ten of the twenty bar cells are filled.
    BoardStatus status{BoardState::writing, 1, 5000, 10000, 0, {}};
    // The 12-character port is padded to the column width of 14, then a two-space gap follows;
    // Board1 is padded to 8 the same way.
    EXPECT_EQ(terminalLine(board.port, board, status, 14, 8, 80),
              "/dev/ttyUSB0    Board1    [##########----------]  50%  writing");
    status = BoardStatus{BoardState::failed, 2, 4096, 10000, 9, "the identify frame: nothing came"};
    // 4096 of 10000 is 40.96%: the bar fills 8 of 20 cells and the percent shows 40, both rounded
    // down. A failed state names the attempt and the reason.
    EXPECT_EQ(terminalLine(board.port, board, status, 12, 6, 120),
              "/dev/ttyUSB0  Board1  [########------------]  40%  failed (attempt 2): the identify frame: nothing came");
    // Never as wide as the terminal, so that no line wraps.
    EXPECT_EQ(terminalLine(board.port, board, status, 12, 6, 40).size(), 39u);
    // A done board with a total of 0 shows a full bar and 100%. Columns of 4 and 2 cut the names
    // to 3 characters and 1 character, each followed by a tilde.
    EXPECT_EQ(terminalLine(board.port, board, BoardStatus{BoardState::done, 1, 0, 0, 0, {}}, 4, 2, 80),
              "/de~  B~  [####################] 100%  done");
    // Columns count characters: a name outside ASCII is padded and cut by
    // them, never inside one.
    const PlannedBoard named{"/dev/ttyUSB0", "Платa", "fw.bin", std::nullopt, 0};
    // Платa has five characters, so a column of 6 pads it with one space before the two-space gap.
    EXPECT_EQ(terminalLine("COM5", named, BoardStatus{}, 4, 6, 80), "COM5  Платa   [--------------------]   0%  waiting");
    // A column of 3 keeps two characters and the tilde.
    EXPECT_EQ(terminalLine("COM5", named, BoardStatus{}, 4, 3, 80), "COM5  Пл~  [--------------------]   0%  waiting");
    // At a terminal width of 11 the line stops after ten characters, the last being the name's
    // fourth letter; no letter's bytes are split.
    EXPECT_EQ(terminalLine("COM5", named, BoardStatus{}, 4, 6, 11), "COM5  Плат");
    // The board column is at most 16 characters wide.
    const std::vector<PlannedBoard> wide = {{"COM5", std::string(20, 'B'), "fw.bin", std::nullopt, 0}};
    // terminalLines chooses the column widths from the boards, so the 20-character name is cut to
    // 15 characters and a tilde. The size given is 7 rows by 80 columns.
    EXPECT_EQ(terminalLines(wide, {BoardStatus{}}, {7, 80}).at(0),
              "COM5  " + std::string(15, 'B') + "~  [--------------------]   0%  waiting");
}

// The port column keeps what tells the boards apart.
TEST(TerminalView, PortLabelsKeepWhatTellsTheBoardsApart) {
    // The start shared by the long device names in every case that uses it.
    const std::string byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_";
    const struct {
        std::vector<std::string> ports;
        std::size_t width;
        std::vector<std::string> labels;
    } cases[] = {
        // Names that fit stay whole, however much they share.
        {{"/dev/ttyUSB0", "/dev/ttyUSB1"}, 28, {"/dev/ttyUSB0", "/dev/ttyUSB1"}},
        // Long by-id names: the shared part goes, up to a separator.
        {{byId + "A50285BI-if00-port0", byId + "A50285BJ-if00-port0"},
         28,
         {"A50285BI-if00-port0", "A50285BJ-if00-port0"}},
        // Still too long: the end they share goes too, then a cut on the left.
        {{byId + "A50285BI-if00-port0", byId + "A50285BJ-if00-port0"}, 12, {"A50285BI~", "A50285BJ~"}},
        {{byId + "A50285BI-if00-port0", byId + "A50285BJ-if00-port0"}, 6, {"~85BI~", "~85BJ~"}},
        {{byId + "A1-if00-port0", "/dev/ttyUSB3"}, 20, {"~_UART_A1-if00-port0", "ttyUSB3"}},
        // One name alone has nothing to share: cut on the left.
        {{byId + "A50285BI-if00-port0"}, 12, {"~-if00-port0"}},
        // A name that is another's beginning keeps a character of its own.
        {{"socket://bench-rack-seven:2001", "socket://bench-rack-seven:20011"}, 20, {"2001", "20011"}},
        // Cuts fall between characters: "ü" is two bytes.
        {{"/dev/serial/by-id/usb-Büro_Platine_42", "/dev/serial/by-id/usb-Büro_Platine_43"},
         8,
         {"42", "43"}},
        {{"/dev/by-id/ÜÜÜ1", "/dev/by-id/ab"}, 3, {"~Ü1", "ab"}},
        {{"/dev/serial/by-id/usb-Büro-1", "/dev/serial/by-id/usb-Büro-2"}, 4, {"1", "2"}},
        {{"/dev/serial/by-id/usb-Büro-1", "/dev/serial/by-id/usb-X-2"}, 4, {"~o-1", "X-2"}},
        {{"/dev/serial/by-id/usb-Büro-1", "/dev/serial/by-id/usb-X-2"}, 3, {"~-1", "X-2"}},
        {{"/dev/serial/by-id/üüü", "/dev/serial/by-id/x"}, 2, {"~ü", "x"}},
        // An ending shared whole by one name is not dropped from it.
        {{"/dev/x/_1", "/dev/x/A_1"}, 2, {"_1", "~1"}},
    };
    // portLabels gets every port and the label width. At width 28 the two by-id names lose their
    // shared start up to the underscore before A50285B, which leaves 19 characters each. At width
    // 12 the shared ending -if00-port0 goes too and a tilde takes its place, giving A50285BI~.
    // When the names differ only at the end of one, as with 2001 and 20011, the cut falls back to
    // the colon before them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ports.front());
        EXPECT_EQ(portLabels(c.ports, c.width), c.labels);
    }
}

// A terminal shorter than the run: what fits, then a line that counts the rest.
TEST(TerminalView, MoreBoardsThanRowsShowsWhatFitsAndCountsTheRest) {
    // Six boards: boards 3 and 5 are writing, board 4 has failed, and the rest are waiting.
    std::vector<PlannedBoard> boards;
    for (int i = 0; i < 6; ++i) {
        boards.push_back({"/dev/ttyUSB" + std::to_string(i), "B", "fw", std::nullopt, 0});
    }
    std::vector<BoardStatus> status(6);
    status[3].state = BoardState::writing;
    status[4].state = BoardState::failed;
    status[5].state = BoardState::writing;
    // Seven rows hold all six below the cursor's line, the last board last.
    EXPECT_EQ(terminalLines(boards, status, {7, 80}).size(), 6u);
    EXPECT_TRUE(terminalLines(boards, status, {7, 80}).back().starts_with("/dev/ttyUSB5  B  [")) << terminalLines(boards, status, {7, 80}).back();
    const std::vector<std::string> lines = terminalLines(boards, status, {5, 80});
    // At 5 rows four lines fit: boards 0 to 2, then one line counting boards 3 to 5.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "/dev/ttyUSB2  B  [--------------------]   0%  waiting");
    // The count leaves out states that no hidden board is in, so waiting is absent here.
    EXPECT_EQ(lines[3], "and 3 more boards: 2 writing, 1 failed");
    // At 30 columns the count line is cut to 29 characters.
    EXPECT_EQ(terminalLines(boards, status, {5, 30})[3], "and 3 more boards: 2 writing,");
    // No room at all: the count alone.
    EXPECT_EQ(terminalLines(boards, status, {1, 80}), std::vector<std::string>{"and 6 more boards: 2 writing, 3 waiting, 1 failed"});
}

TEST(TerminalView, RedrawsEveryBoardInPlaceAndEndsDrawn) {
    // Two boards; board 1 never begins and only ends, with a failure.
    const std::vector<PlannedBoard> boards = {{"A", "B1", "fw", std::nullopt, 0}, {"C", "B2", "fw", std::nullopt, 0}};
    std::ostringstream out;
    // The size function gives a default TerminalSize.
    const View view = terminalView(out, boards, {}, [] { return TerminalSize{}; });
    view.sink(0, 1, Begin{std::string("A"), "B1", "fw", 100, 1});
    // The pause lets the view draw the first board writing before it ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    view.sink(0, 1, End{.success = true, .bytes = 100, .total = 100, .seconds = 1, .reportDue = true});
    Failure failure;
    failure.reason = "no such port";
    view.sink(1, 1, End{.failure = failure, .reportDue = true});
    view.finish();
    const std::string text = out.str();
    // The sequence ESC [2A moves the cursor up two lines, over the two board lines already drawn.
    EXPECT_NE(text.find("\x1b[2A"), std::string::npos);  // back up over both lines
    const std::string last = text.substr(text.rfind("\x1b[2A"));
    // Each redrawn line starts with a carriage return and ESC [2K, which clears the line before it
    // is written. Board 1's line keeps an empty bar at 0% beside its failure.
    EXPECT_EQ(last, "\x1b[2A\r\x1b[2KA  B1  [####################] 100%  done\n"
                    "\r\x1b[2KC  B2  [--------------------]   0%  failed: no such port\n");

    // The terminal shrinks from 10 rows to 2: the drawing after it clears
    // what is left of the longer one below it.
    const std::vector<PlannedBoard> four(4, PlannedBoard{"P", "B", "fw", std::nullopt, 0});
    // The rows come from an atomic, because the view reads it while this code changes it.
    std::atomic<int> rows{10};
    std::ostringstream shrunk;
    const View small = terminalView(shrunk, four, {}, [&rows] { return TerminalSize{rows.load(), 80}; });
    // No events are sent, so each drawing comes from the view alone; the first one, at 10 rows,
    // fits all four boards.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // With 2 rows only one line is left below the cursor, too few for any board, so the count line
    // is drawn alone.
    rows = 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    small.finish();
    const std::string drawn = shrunk.str();
    // The first back-up over four lines is the drawing after the shrink, so before it the four
    // board lines were drawn only once.
    const std::size_t back = drawn.find("\x1b[4A");
    ASSERT_NE(back, std::string::npos) << drawn;
    // After the count line, ESC [J clears the three old board lines still below it; the drawing at
    // finish then backs up over the single line.
    EXPECT_EQ(drawn.substr(back), "\x1b[4A\r\x1b[2Kand 4 more boards: 4 waiting\n\r\x1b[J\x1b[1A\r\x1b[2Kand 4 more boards: 4 waiting\n");
}

// The table, the report and the -v lines after them put one cause into
// words, each with its own prefix.
TEST(Summary, TableReportAndCauseLinesSayOneCause) {
    // The last field of each PlannedBoard is its plan line.
    const std::vector<PlannedBoard> boards = {{"/dev/ttyUSB0", "Board1", "/fw/a.bin", std::nullopt, 2},
                                              {"socket://rack:2000", "B,2", "/fw/b \"new\".bin", std::nullopt, 3}};
    Failure failure;
    failure.step = "the identify frame";
    failure.reason = "no reply";
    failure.timedOut = true;
    failure.expected = testing::bytes("B,2\r\n");
    const std::string sha = "e4ee97ec252749d2096447e849628d0d7734f51700416eefbb33574bf0b3ee75";
    // The done board has its fingerprint; the failed one has none.
    const std::vector<BoardResult> results = {{true, 10000, 10000, 1.234, 1, std::nullopt, false, sha},
                                              {false, 0, 10000, 9.5, 3, failure, false, ""}};
    // failureCause joins the step and the reason, and for a timeout adds what was expected, shown
    // escaped, and that nothing came.
    const std::string cause = R"(the identify frame: no reply; expected "B,2\r\n", nothing came)";
    // Each column is padded to its widest cell plus two spaces, and seconds show two decimals, so
    // 1.234 becomes 1.23. A done row ends after its result, with no trailing spaces.
    EXPECT_EQ(summaryTable(boards, results, failureCause),
              "port                board   bytes  seconds  attempts  result  cause\n"
              "/dev/ttyUSB0        Board1  10000  1.23     1         done\n"
              "socket://rack:2000  B,2     0      9.50     3         failed  " + cause + "\n");
    EXPECT_EQ(closingLine(results), "1 of 2 boards done, 1 failed\n");
    // Cells holding a comma or a quote are quoted, with their quotes doubled. The failed row's
    // code, no_reply, comes from resultCode, and its empty fingerprint leaves that column empty.
    EXPECT_EQ(reportCsv(boards, results, failureCause, resultCode),
              "port,board,image,result,bytes,seconds,attempts,code,message,image_sha256,earlier_codes,earlier_messages,image_source\n"
              "/dev/ttyUSB0,Board1,/fw/a.bin,done,10000,1.23,1,,," + sha + ",,,\n"
              "socket://rack:2000,\"B,2\",\"/fw/b \"\"new\"\".bin\",failed,0,9.50,3,no_reply,"
              R"("the identify frame: no reply; expected ""B,2\r\n"", nothing came")" ",,,,\n");
    // Only the failed board gets cause lines: the error with its port, then a hint for that cause.
    EXPECT_EQ(causeLines(boards, results),
              "boardflash: socket://rack:2000: error: " + cause + "\n"
              "boardflash: socket://rack:2000: hint: no echo: check that the board is connected to this port, "
              "powered and in its loader, and that --baud is the loader's speed\n");
}

// A board tried more than once keeps each attempt's cause: under its row in
// the table, and in the report's last columns.
TEST(Summary, EachEarlierAttemptKeepsItsCause) {
    const std::vector<PlannedBoard> boards = {{"/dev/ttyUSB0", "Board1", "/fw/a.bin", std::nullopt, 2},
                                              {"socket://rack:2000", "B,2", "/fw/b \"new\".bin", std::nullopt, 3}};
    Failure failure;
    failure.step = "the identify frame";
    failure.reason = "no reply";
    failure.timedOut = true;
    Failure vanished;
    vanished.step = "data frame 2 of 3";
    vanished.reason = "gone";
    vanished.fault = PortFault::gone;
    // refused copies vanished, then changes its reason and its fault.
    Failure refused = vanished;
    refused.reason = "refused, then \"gone\"";
    refused.fault = PortFault::other;
    // The done board needed two attempts and the failed one three; earlier holds one cause for
    // each attempt before the last.
    const std::vector<BoardResult> results = {{true, 10000, 10000, 1.234, 2, std::nullopt, false, "", {vanished}},
                                              {false, 0, 10000, 9.5, 3, failure, false, "", {vanished, refused}}};
    const Describe describe = [](const Failure& f) { return f.step + ": " + f.reason; };
    // Each earlier cause gets its own line under the board's row, "  attempt N: " followed by the
    // described cause; the done board has one too.
    EXPECT_EQ(summaryTable(boards, results, describe),
              "port                board   bytes  seconds  attempts  result  cause\n"
              "/dev/ttyUSB0        Board1  10000  1.23     2         done\n"
              "  attempt 1: data frame 2 of 3: gone\n"
              "socket://rack:2000  B,2     0      9.50     3         failed  the identify frame: no reply\n"
              "  attempt 1: data frame 2 of 3: gone\n"
              "  attempt 2: data frame 2 of 3: refused, then \"gone\"\n");
    EXPECT_EQ(closingLine(results), "1 of 2 boards done, 1 failed\n");
    // A timeout gives no_reply, a port that is gone gives vanished, and anything else gives
    // port_error.
    const Code code = [](const Failure& f) {
        return f.timedOut ? "no_reply" : f.fault == PortFault::gone ? "vanished" : "port_error";
    };
    // earlier_codes joins the codes with a space, and earlier_messages joins the messages with " |
    // "; the second board's messages are quoted because they hold a comma and quotes.
    EXPECT_EQ(reportCsv(boards, results, describe, code),
              "port,board,image,result,bytes,seconds,attempts,code,message,image_sha256,earlier_codes,earlier_messages,image_source\n"
              "/dev/ttyUSB0,Board1,/fw/a.bin,done,10000,1.23,2,,,,vanished,data frame 2 of 3: gone,\n"
              "socket://rack:2000,\"B,2\",\"/fw/b \"\"new\"\".bin\",failed,0,9.50,3,no_reply,the identify frame: no reply,,"
              "vanished port_error,\"data frame 2 of 3: gone | data frame 2 of 3: refused, then \"\"gone\"\"\",\n");

    // Cells a spreadsheet would run as formulas are text: a leading apostrophe.
    const std::vector<PlannedBoard> tricky = {{"+1", "=HYPERLINK(\"x\")", "@fw.bin", std::nullopt, 0}};
    Failure odd;
    odd.reason = "-gone";
    const std::vector<BoardResult> failed = {{false, 0, 100, 0.5, 1, odd, false, "", {}}};
    // The apostrophe comes first, then the usual quoting: the board cell holds quotes, so it is
    // quoted with the apostrophe inside it. +1, @fw.bin and -gone only gain the apostrophe.
    EXPECT_EQ(reportCsv(tricky, failed, [](const Failure& f) { return f.reason; }, code),
              "port,board,image,result,bytes,seconds,attempts,code,message,image_sha256,earlier_codes,earlier_messages,image_source\n"
              "'+1,\"'=HYPERLINK(\"\"x\"\")\",'@fw.bin,failed,0,0.50,1,port_error,'-gone,,,,\n");
}

// Every problem a run would meet before its first frame, found at once
// without opening a port: each board's image, port name and speed, and the
// report's folder.
TEST(RunCheck, NamesEveryProblemOfEveryBoardBeforeAnyPortOpens) {
    // Files for each kind of image problem, in a folder named with the process id.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("boardflash-check-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "folder");
    const std::string good = (dir / "good.bin").string();
    // A good image of 5000 bytes.
    std::ofstream(good, std::ios::binary) << std::string(5000, 'x');
    const std::string huge = (dir / "huge.bin").string();
    std::ofstream(huge, std::ios::binary).put('x');
    std::filesystem::resize_file(huge, 4294967296);  // sparse: no space taken
    const std::string largest = (dir / "largest.bin").string();
    std::ofstream(largest, std::ios::binary).put('x');
    std::filesystem::resize_file(largest, 4294967295);  // the most the size field holds
    const std::string fifo = (dir / "fifo.bin").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = (dir / "missing.bin").string();
    // A folder given where an image is expected.
    const std::string folder = (dir / "folder").string();
    // Builds a board named Board1 on the given port and image; a board without a baud is checked
    // with the run's speed.
    const auto board = [](const std::string& port, const std::string& image, std::optional<std::string> baud = {}) {
        return PlannedBoard{port, "Board1", image, std::move(baud), 0};
    };
    // The problems of one board come out in the order image, port name, speed, with the boards in
    // plan order and the report last.
    const std::vector<PlannedBoard> boards = {
        board("/dev/ttyUSB0", good),                                    // 0: only the speed
        board("/dev/ttyUSB1", missing),                                 // 1
        board("usb:12:34", good),                                       // 2
        board("rfc2217://rack7:2000?timeout=5&speed=9", good),          // 3
        board("socket://rack7", folder),                                // 4: two problems
        board("/dev/ttyUSB2", fifo),                                    // 5: would block an open
        board("/dev/ttyUSB3", huge),                                    // 6
        board("usb:0403:6001:A1", missing),                             // 7: the missing image again
        board("rfc2217://rack7:2001?ign_set_control", good, "57600"),   // 8: its own speed
    };
    const struct {
        std::size_t board;
        Concern concern;
        std::string text;  // how the problem's text begins
    } expected[] = {
        {0, Concern::speed, "speed is not a decimal number: fast"},
        {1, Concern::image, "cannot read the size of " + missing + ": No such file"},
        {1, Concern::speed, "speed is not"},
        {2, Concern::portName, "not a USB identity: usb:12:34"},
        {2, Concern::speed, "speed is not"},
        {3, Concern::portName, "unknown option speed in rfc2217://rack7:2000?timeout=5&speed=9"},
        {3, Concern::speed, "speed is not"},
        {4, Concern::image, "cannot read the size of " + folder + ": not a regular file"},
        {4, Concern::portName, "the port name needs the form HOST:PORT: socket://rack7"},
        {4, Concern::speed, "speed is not"},
        {5, Concern::image, "cannot read the size of " + fifo + ": not a regular file"},
        {5, Concern::speed, "speed is not"},
        {6, Concern::image, "the image " + huge + " has 4294967296 bytes: 4 GiB or more does not fit"},
        {6, Concern::speed, "speed is not"},
        {7, Concern::image, "cannot read the size of " + missing + ": No such file"},
        {7, Concern::speed, "speed is not"},
    };
    const std::string report = (dir / "no-such-folder" / "run.csv").string();
    // The run's speed, "fast", is not a number, so every board without its own baud gets a speed
    // problem; board 8's own 57600 leaves it with none.
    const std::vector<Problem> problems = runProblems(boards, std::string("fast"), report);
    // Sixteen board problems and one for the report.
    ASSERT_EQ(problems.size(), std::size(expected) + 1);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(problems[i].board, expected[i].board);
        EXPECT_EQ(problems[i].concern, expected[i].concern);
        EXPECT_TRUE(problems[i].text.starts_with(expected[i].text)) << problems[i].text;
    }
    // The report's problem belongs to no board.
    EXPECT_EQ(problems.back().board, std::nullopt);
    EXPECT_EQ(problems.back().concern, Concern::report);
    EXPECT_EQ(problems.back().text, "cannot write the report " + report + ": the folder " +
                                        (dir / "no-such-folder").string() + " does not exist");

    // With a good speed and a report in a folder that is there, the good
    // boards have nothing to say; a report without a folder is the current one's.
    const std::vector<PlannedBoard> fine = {boards[0], boards[8], board("/dev/ttyUSB4", largest)};
    // boards[0] is fine once the speed is good, and largest, at 4294967295 bytes, is accepted,
    // while huge, one byte larger, was refused.
    EXPECT_TRUE(runProblems(fine, std::string("115200"), (dir / "run.csv").string()).empty());
    // A bare file name needs no folder check.
    EXPECT_TRUE(runProblems(fine, std::string("115200"), std::string("run.csv")).empty());
    const std::vector<Problem> notAFolder = runProblems(fine, std::string("115200"), good + "/run.csv");
    ASSERT_EQ(notAFolder.size(), 1u);
    // For a path below a regular file, the message says that file is not a folder.
    EXPECT_EQ(notAFolder[0].text, "cannot write the report " + good + "/run.csv: " + good + " is not a folder");
    std::filesystem::remove_all(dir);
}

// Each port opened as its upload would open it and released, at most --jobs
// at once; what could not be opened says why, as the upload would have.
TEST(RunCheck, ProbesEveryPortButThoseItIsToldToSkip) {
    // Board B has its own baud of 57600; the others take the run's 115200.
    const std::vector<PlannedBoard> boards = {{"A", "B", "fw", std::nullopt, 0},
                                              {"B", "B", "fw", std::string("57600"), 0},
                                              {"C", "B", "fw", std::nullopt, 0},
                                              {"D", "B", "fw", std::nullopt, 0},
                                              {"E", "B", "fw", std::nullopt, 0}};
    // Run with jobs 0 and with jobs 1; only the second checks how many ports are open at once.
    for (const std::size_t jobs : {0, 1}) {
        SCOPED_TRACE(jobs);
        std::mutex mutex;
        // Each port mapped to the speed it was opened at, or "none" when no speed was given.
        std::map<std::string, std::string> opened;  // port -> speed
        int now = 0;
        int most = 0;
        // Records the speed each port is opened at, counts the ports held at once, and lingers 30
        // ms so that overlapping probes would show.
        const auto open = [&](const Text& port, const Text& baud) {
            {
                const std::lock_guard lock(mutex);
                opened[*port] = baud.value_or("none");
                most = std::max(most, ++now);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            // Released with the port.
            const std::shared_ptr<void> held(nullptr, [&](void*) {
                const std::lock_guard lock(mutex);
                --now;
            });
            if (*port == "B") {
                // B fails as busy, with the inUse fault.
                throw PortError("cannot open B: Device or resource busy", PortFault::inUse, {});
            }
            Port made = testing::FakeLine().port();
            // The port's discard is wrapped in a function holding a copy of held, so the count
            // stays up for as long as the port keeps that function.
            made.discard = [held, discard = made.discard] { return discard(); };
            return made;
        };
        testing::FakeLine line;
        const std::vector<std::optional<Failure>> results =
            probePorts(boards, std::string("115200"), {false, false, false, true}, open, jobs, line.clock());
        // B opens at its own 57600; the rest open at the run's speed.
        EXPECT_EQ(opened, (std::map<std::string, std::string>{
                              {"A", "115200"}, {"B", "57600"}, {"C", "115200"}, {"E", "115200"}}));
        if (jobs == 1) {
            // With jobs 1, no two ports were ever held at once.
            EXPECT_EQ(most, 1);
        }
        ASSERT_EQ(results.size(), 5u);
        EXPECT_FALSE(results[0]);
        ASSERT_TRUE(results[1]);
        // The failure names the step and the port as an upload's opening would, and keeps the
        // fault.
        EXPECT_EQ(results[1]->step, "opening the port");
        EXPECT_EQ(results[1]->port, "B");
        EXPECT_EQ(results[1]->fault, PortFault::inUse);
        EXPECT_FALSE(results[2]);
        // A skipped board has no failure.
        EXPECT_FALSE(results[3]);
        EXPECT_FALSE(results[4]);
    }
}

TEST(RunCheck, TableOfWhatWouldRun) {
    // The boards' plan lines are 2 and 3.
    const std::vector<PlannedBoard> boards = {{"/dev/ttyUSB0", "Board1", "fw/a.bin", std::nullopt, 2},
                                              {"rfc2217://rack7:2000", "B2", "fw/b.bin", std::nullopt, 3}};
    // Each row holds the image size if it is known, the speed, and the problem if there is one.
    const std::vector<CheckRow> rows = {{5000, "115200", std::nullopt},
                                        {std::nullopt, "57600", std::string("cannot read the size of fw/b.bin")}};
    // An unknown size shows as -, and a row without a problem reads ready.
    EXPECT_EQ(checkTable(boards, rows),
              "port                  board   image     bytes  baud    check\n"
              "/dev/ttyUSB0          Board1  fw/a.bin  5000   115200  ready\n"
              "rfc2217://rack7:2000  B2      fw/b.bin  -      57600   cannot read the size of fw/b.bin\n");
    // The closing line counts the rows without and with a problem, and states that nothing was
    // flashed.
    EXPECT_EQ(checkClosingLine(rows), "1 of 2 boards could start, 1 could not; nothing was flashed\n");
}

}  // namespace
}  // namespace boardflash
