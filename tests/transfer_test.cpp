/*
 * Drives `download` against a `FakeLine` whose `respond` hook plays a board scripted by
 * `BoardScript`. The hook works out the selector of each written frame, then refuses, answers as
 * scripted, or answers by default. The tests check the exact console text, `exceptFlag`, the
 * frames written, and the `Failure` or `UploadFigures` that the environment's callbacks collect.
 * Tests that loop over cases reset `line` and `dataAccepted`, then call `SetUp()` again so the
 * responder is installed on the fresh line. Wrapping `line.respond` or setting `line.onSleep` lets
 * a test change the image file or throw at a chosen moment.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fake_line.h"
#include "os/file.h"
#include "opening/open_port.h"
#include "protocol/frame.h"
#include "digest/sha256.h"
#include "transfer/download.h"
#include "transfer/except_flag.h"

namespace boardflash {
namespace {

using testing::bytes;
using testing::FakeLine;
namespace fs = std::filesystem;

// A board that answers like the real loader: its name to the identify frame,
// "OK\r\n" to the rest, except where told otherwise. Selectors are "identify",
// "size", "begin", "data:K" and "end"; resends keep their selector.
struct BoardScript {
    // Sent back, followed by "\r\n", in answer to the identify frame.
    std::string name = "Board1";
    // Each refusal decrements the count, so a frame is refused that many times and is then
    // answered normally or as `say` dictates.
    std::map<std::string, int> refuse;       // answer "NO\r\n" this many times first
    std::map<std::string, std::string> say;  // answer these bytes instead ("" = stay silent)
};

// Byte 4 of a frame is its type. Types 0 to 3 are the fixed frames, and any higher type is a data
// frame, numbered by the count accepted so far plus one. A resent, refused frame therefore keeps
// its selector. For example, after two accepted frames the next data frame, whatever its type
// byte, is "data:3".
std::string selectorOf(const Bytes& frame, int dataAccepted) {
    switch (frame.at(4)) {
        case 0: return "identify";
        case 1: return "size";
        case 2: return "begin";
        case 3: return "end";
        default: return "data:" + std::to_string(dataAccepted + 1);
    }
}

class Transfer : public ::testing::Test {
protected:
    FakeLine line;
    BoardScript board;
    std::ostringstream out;
    std::vector<Failure> causes;
    std::vector<UploadFigures> figures;
    fs::path dir;
    // Counts the data frames answered "OK". Refused or scripted answers do not advance it.
    int dataAccepted = 0;

    void SetUp() override {
        // `exceptFlag` is global and outlives each test, so it is cleared here before the tests
        // read it.
        exceptFlag = 0;
        dir = fs::temp_directory_path() /
              ("boardflash-transfer-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        // The order matters: refusals are used up first, then `say` applies. That is how a case
        // can refuse "begin" twice and then stay silent.
        line.respond = [this](const Bytes& frame, std::size_t) {
            const std::string selector = selectorOf(frame, dataAccepted);
            if (auto refusals = board.refuse.find(selector); refusals != board.refuse.end() && refusals->second > 0) {
                --refusals->second;
                return bytes("NO\r\n");
            }
            if (auto said = board.say.find(selector); said != board.say.end()) {
                return bytes(said->second);
            }
            if (selector == "identify") {
                return bytes(board.name + "\r\n");
            }
            if (selector.starts_with("data:")) {
                ++dataAccepted;
            }
            return bytes("OK\r\n");
        };
    }

    void TearDown() override { fs::remove_all(dir); }

    // Byte i is (i * 31 + i / 256) & 0xFF, so blocks of 256 bytes differ. For example, byte 0 is 0
    // and byte 256 is 1.
    std::string image(const std::string& name, std::size_t size) {
        const fs::path path = dir / name;
        std::ofstream file(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) {
            file.put(static_cast<char>((i * 31 + i / 256) & 0xFF));
        }
        return path.string();
    }

    // The port factory ignores the name and baud and always hands back the fake line's port.
    // Failures and success figures are collected for the tests to check.
    Environment env() {
        return Environment{
            [this](const Text&, const Text&) { return line.port(); },
            line.clock(),
            &out,
            [this](const Failure& cause) { causes.push_back(cause); },
            [this](const UploadFigures& done) { figures.push_back(done); },
        };
    }

    void run(const std::string& url, const Text& port = std::string("COM5")) {
        download(url, port, std::string("115200"), board.name, env());
    }

    // Data frames are those whose type byte is 4 or more, resends included.
    std::vector<Bytes> dataFrames() const {
        std::vector<Bytes> frames;
        for (const Bytes& frame : line.writes) {
            if (frame.at(4) >= 4) {
                frames.push_back(frame);
            }
        }
        return frames;
    }

    // Takes off the 5-byte header and the trailing byte of each data frame. Resent frames count
    // twice, so the result equals the image only when nothing was resent.
    Bytes sentImage() const {
        Bytes sent;
        for (const Bytes& frame : dataFrames()) {
            sent.insert(sent.end(), frame.begin() + 5, frame.end() - 1);
        }
        return sent;
    }
};

Bytes fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The three lines printed before the pause that precedes the port opening.
std::string fileLines(const std::string& url, std::uint64_t size) {
    return "Open Serial port: COM5\nGet input file name: " + url + "\nGet input file size: " + std::to_string(size) +
           "\n";
}

std::string writingLines(const std::string& url, std::uint64_t size) {
    return "Reading input file " + url + "\nWriting flash (" + std::to_string(size) + " bytes):\n\nWriting | ";
}

// The tail of the console report after the progress marks: percentage and seconds, bytes written,
// file closing, and the final verdict.
std::string report(const std::string& figures, std::uint64_t wrote, const std::string& url, bool done) {
    return " | " + figures + "\n\nWrote " + std::to_string(wrote) + " bytes to flash!\n\nClose input file " + url +
           "\n\n" + (done ? "Loading data done.  Thank you\n\n" : "Loading data fail.\n\n");
}

TEST_F(Transfer, UploadsTenThousandBytes) {
    const std::string url = image("fw.bin", 10000);
    run(url);
    // Seconds from the opening of the port: 100 ms after begin and 10 ms per data frame.
    EXPECT_EQ(out.str(), fileLines(url, 10000) + writingLines(url, 10000) + "###" +
                             report("100% 0.13s", 10000, url, true));
    EXPECT_EQ(exceptFlag, 0);
    EXPECT_EQ(sentImage(), fileBytes(url));

    // Seven frames: identify, size, begin, three data frames and end. The 10000 bytes split into
    // 4096 + 4096 + 1808.
    ASSERT_EQ(line.writes.size(), 7u);
    EXPECT_EQ(line.writes[0], packet(bytes("Board"), 5, 0));
    EXPECT_EQ(line.writes[1], Bytes({0x55, 0xAA, 0x00, 0x04, 0x01, 0x00, 0x00, 0x27, 0x10, 0x36}));
    EXPECT_EQ(line.writes[2], packet(bytes("begin:"), 6, 2));
    EXPECT_EQ(line.writes[6], packet(bytes("end."), 4, 3));
    const std::vector<Bytes> data = dataFrames();
    const std::size_t sizes[] = {4096, 4096, 1808};
    for (std::size_t k = 0; k < 3; ++k) {
        // Data frame types count up from 4.
        EXPECT_EQ(data[k][4], 4 + k);
        // Six bytes of framing around each payload.
        EXPECT_EQ(data[k].size(), sizes[k] + 6);
    }
}

// Frame count is the size divided by 4096, rounded up; 1000000 bytes give 245 frames. The progress
// marks stop at 50.
TEST_F(Transfer, MarksAndFrameTypesFollowTheImageSize) {
    struct Case {
        std::size_t size;
        std::size_t frames;
        std::size_t marks;
    };
    // 50 full frames show 49 marks: after the 29th the percentage computes as
    // 57.99999999999999 and every later mark comes one frame late.
    const Case cases[] = {{4096, 1, 1}, {4097, 2, 2}, {10000, 3, 3}, {50 * 4096, 50, 49}, {1000000, 245, 50}};
    for (const Case& c : cases) {
        line.writes.clear();
        dataAccepted = 0;
        out.str("");
        const std::string url = image("marks.bin", c.size);
        run(url);
        const std::string text = out.str();
        // 10 is the length of "Writing | ", so `bar` starts at the first mark.
        const auto bar = text.substr(text.find("Writing | ") + 10);
        EXPECT_EQ(bar.find_first_not_of('#'), c.marks) << c.size;
        EXPECT_EQ(dataFrames().size(), c.frames) << c.size;
        EXPECT_EQ(sentImage(), fileBytes(url)) << c.size;
        EXPECT_NE(text.find("Loading data done."), std::string::npos) << c.size;
    }
    EXPECT_EQ(exceptFlag, 0);
}

// 253 * 4096 + 1 bytes make 254 frames. The types cycle through the 252 values 4 to 255, so frame
// index 251 has type 255 and index 252 wraps back to 4.
TEST_F(Transfer, DataFrameTypesRollOverFrom255To4) {
    const std::string url = image("big.bin", 253 * 4096 + 1);
    run(url);
    const std::vector<Bytes> data = dataFrames();
    ASSERT_EQ(data.size(), 254u);
    for (std::size_t k = 0; k < data.size(); ++k) {
        ASSERT_EQ(data[k][4], 4 + k % 252) << k;
    }
    EXPECT_EQ(data[251][4], 255);
    EXPECT_EQ(data[252][4], 4);
}

// A refused frame goes out again with the same type and payload. The next frame then takes the
// next type, 6, and `sentImage` counts the repeated 4096 bytes.
TEST_F(Transfer, RefusedDataFrameGoesAgainUnchanged) {
    board.refuse["data:2"] = 1;
    const std::string url = image("fw.bin", 10000);
    run(url);
    const std::vector<Bytes> data = dataFrames();
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(data[1], data[2]);
    EXPECT_EQ(data[3][4], 6);
    EXPECT_EQ(sentImage().size(), 10000u + 4096u);
    EXPECT_EQ(exceptFlag, 0);
    EXPECT_NE(out.str().find("Loading data done.  Thank you"), std::string::npos);
}

// The seconds figure aside, the console output is a contract.
std::string withoutSeconds(const std::string& text) {
    // Turns a seconds figure such as "0.13s\n" into "Xs\n", since timing varies between runs.
    return std::regex_replace(text, std::regex(R"(\d+\.\d\ds\n)"), "Xs\n");
}

// Where the board stops answering, and what the report then says.
TEST_F(Transfer, ReplyTimeoutsEndInTheFailReport) {
    struct Case {
        std::string silentAt;
        std::string echo;  // what the board answers to the identify frame
        std::string bar;   // marks, percentage
        std::uint64_t wrote;
    };
    // The percentage is rounded down: 8192 of 10000 bytes shows 81%. A silent end frame shows
    // every mark but reports 0% and 0 bytes written. Both "Board2" and a lowercase "board1" fail
    // like silence.
    const Case cases[] = {
        {"identify", "", "0%", 0},
        {"", "Board2\r\n", "0%", 0},
        {"", "board1\r\n", "0%", 0},
        {"size", "", "0%", 0},
        {"begin", "", "0%", 0},
        {"data:3", "", "## | 81%", 8192},
        {"end", "", "### | 0%", 0},
    };
    const std::string url = image("fw.bin", 10000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.silentAt + c.echo);
        // Replacing `line` drops its responder, so `SetUp()` runs again to install it on the new
        // line. It reuses the same directory name.
        line = FakeLine{};
        dataAccepted = 0;
        SetUp();
        out.str("");
        causes.clear();
        board.say.clear();
        if (!c.silentAt.empty()) {
            board.say[c.silentAt] = "";
        }
        if (!c.echo.empty()) {
            board.say["identify"] = c.echo;
        }
        run(url);
        // With no marks, " | " follows "Writing | " directly.
        const std::string bar = c.bar.starts_with("#") ? c.bar : " | " + c.bar;
        EXPECT_EQ(withoutSeconds(out.str()),
                  fileLines(url, 10000) + writingLines(url, 10000) + bar + " Xs\n\nWrote " +
                      std::to_string(c.wrote) + " bytes to flash!\n\nClose input file " + url +
                      "\n\nLoading data fail.\n\n");
        EXPECT_EQ(exceptFlag, 1);
        ASSERT_EQ(causes.size(), 1u);
        EXPECT_NE(causes[0].reason.find("within 8 s"), std::string::npos) << causes[0].reason;
    }
}

// With no data frames, only the 100 ms after begin is counted, so the time is 0.10s. The size
// frame carries a zero size.
TEST_F(Transfer, EmptyImageIsAllSentOnceTheEndFrameIsTaken) {
    const std::string url = image("empty.bin", 0);
    run(url);
    EXPECT_EQ(out.str(), fileLines(url, 0) + writingLines(url, 0) + report("100% 0.10s", 0, url, true));
    EXPECT_EQ(exceptFlag, 0);
    ASSERT_EQ(line.writes.size(), 4u);
    EXPECT_EQ(line.writes[1], Bytes({0x55, 0xAA, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(line.writes[3], packet(bytes("end."), 4, 3));
}

TEST_F(Transfer, EmptyImageWhoseEndFrameGoesUnansweredFails) {
    board.say["end"] = "";
    const std::string url = image("empty.bin", 0);
    run(url);
    EXPECT_EQ(withoutSeconds(out.str()),
              fileLines(url, 0) + writingLines(url, 0) + " | 0% Xs\n\nWrote 0 bytes to flash!\n\nClose input file " +
                  url + "\n\nLoading data fail.\n\n");
    EXPECT_EQ(exceptFlag, 1);
}

// The size announced is the size read before the pause; the file may change after.
TEST_F(Transfer, ImageThatShrinksDuringTheUploadFailsWithoutAnEmptyFrame) {
    const std::string url = image("fw.bin", 10000);
    // The default responder is captured by value and called after the resize, so the board still
    // answers as scripted.
    line.respond = [this, url, answer = line.respond](const Bytes& frame, std::size_t index) {
        if (frame.at(4) == 1) {
            fs::resize_file(url, 5000);
        }
        return answer(frame, index);
    };
    run(url);
    EXPECT_EQ(exceptFlag, 1);
    ASSERT_EQ(dataFrames().size(), 1u);
    EXPECT_EQ(dataFrames()[0].size(), 4096u + 6);
    EXPECT_NE(out.str().find("# | 40% "), std::string::npos) << out.str();
    EXPECT_TRUE(out.str().ends_with("Loading data fail.\n\n"));
    ASSERT_EQ(causes.size(), 1u);
    EXPECT_NE(causes[0].reason.find("ended early"), std::string::npos);
}

// 9000 extra bytes are appended while the size frame is answered. The last frame still stops at
// 1808 bytes, and the SHA-256 figure covers the original 10000 bytes only.
TEST_F(Transfer, ImageThatGrowsDuringTheUploadSendsTheAnnouncedBytesOnly) {
    const std::string url = image("fw.bin", 10000);
    const Bytes original = fileBytes(url);
    line.respond = [url, answer = line.respond](const Bytes& frame, std::size_t index) {
        if (frame.at(4) == 1) {
            std::ofstream(url, std::ios::binary | std::ios::app) << std::string(9000, 'x');
        }
        return answer(frame, index);
    };
    run(url);
    EXPECT_EQ(exceptFlag, 0);
    EXPECT_EQ(sentImage(), original);
    EXPECT_EQ(dataFrames().back().size(), 1808u + 6);
    EXPECT_NE(out.str().find("Wrote 10000 bytes to flash!"), std::string::npos);
    ASSERT_EQ(figures.size(), 1u);
    EXPECT_EQ(figures[0].imageSha256, digestText(sha256(original)));
}

// The image rewritten in place, its size unchanged, at some moment of the
// upload: the board must never be told to take a mix of old and new bytes.
// What counts is what was sent: a change to bytes already sent, or one that
// changes nothing, leaves the upload whole.
TEST_F(Transfer, ImageRewrittenDuringTheUploadNeverEndsInTheEndFrame) {
    struct Case {
        const char* what;
        std::string after;  // "data:K": once data frame K went out; "pause": in the pause before the port opens
        std::streamoff at;
        std::string bytes;
        bool fails;
    };
    const std::string url = image("fw.bin", 10000);
    const Bytes original = fileBytes(url);
    // The original bytes 9000 to 9009, used for a rewrite that leaves the file unchanged.
    const std::string same(original.begin() + 9000, original.begin() + 9010);
    // Offset 9000 falls in the third frame, which is not yet sent after frame 1, so that change
    // fails. Offset 100 falls in the first frame, already sent by frame 2, so that change passes.
    const Case cases[] = {
        {"a byte of the last frame, after the first", "data:1", 9000, "Z", true},
        {"every byte, after the first frame", "data:1", 0, std::string(10000, 'Z'), true},
        {"a byte, in the pause before the port opens", "pause", 5, "Z", true},
        {"a byte already sent", "data:2", 100, "Z", false},
        {"bytes rewritten as they were", "data:1", 9000, same, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier cases altered the file, so each case starts from the original bytes.
        std::ofstream(url, std::ios::binary).write(reinterpret_cast<const char*>(original.data()),
                                                    static_cast<std::streamsize>(original.size()));
        line = FakeLine{};
        dataAccepted = 0;
        SetUp();
        out.str("");
        causes.clear();
        figures.clear();
        const auto rewrite = [&url, &c] {
            std::fstream file(url, std::ios::binary | std::ios::in | std::ios::out);
            file.seekp(c.at);
            file.write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
        };
        line.respond = [this, &c, rewrite, answer = line.respond](const Bytes& frame, std::size_t index) {
            // The rewrite happens while data frame K awaits its reply, that is, after frame K was
            // written and before it counts as accepted.
            if (frame.at(4) >= 4 && c.after == "data:" + std::to_string(dataAccepted + 1)) {
                rewrite();
            }
            return answer(frame, index);
        };
        line.onSleep = [&c, rewrite](double seconds) {
            // The 1.0 s sleep is the pause before the port opens.
            if (seconds == 1.0 && c.after == "pause") {
                rewrite();
            }
        };
        run(url);
        // Every case sends all three data frames; only the end frame depends on whether the image
        // changed.
        ASSERT_EQ(dataFrames().size(), 3u);
        const bool endSent = line.writes.back() == packet(bytes("end."), 4, 3);
        EXPECT_EQ(endSent, !c.fails);
        EXPECT_EQ(exceptFlag, c.fails ? 1 : 0);
        if (c.fails) {
            ASSERT_EQ(causes.size(), 1u);
            EXPECT_EQ(causes[0].cause, Cause::imageChanged);
            EXPECT_EQ(causes[0].step, "the end frame");
            // As when the end frame itself fails: the board took the data, not the image.
            EXPECT_EQ(withoutSeconds(out.str()), fileLines(url, 10000) + writingLines(url, 10000) +
                                                     "### | 0% Xs\n\nWrote 0 bytes to flash!\n\nClose input file " +
                                                     url + "\n\nLoading data fail.\n\n");
        } else {
            ASSERT_EQ(figures.size(), 1u);
            EXPECT_EQ(sentImage(), original);
            EXPECT_EQ(figures[0].imageSha256, digestText(sha256(original)));
        }
    }
}

// 4294967296 is 2^32. The size frame's payload is four bytes, so this size cannot be announced and
// the upload stops after the identify frame. The sparse file keeps the test cheap on disk.
TEST_F(Transfer, ImageOf4GiBFailsBeforeTheSizeFrame) {
    const std::string url = (dir / "huge.bin").string();
    std::ofstream(url).close();
    fs::resize_file(url, 4294967296ULL);  // sparse: no disk space needed
    run(url);
    EXPECT_EQ(withoutSeconds(out.str()), fileLines(url, 4294967296ULL) + writingLines(url, 4294967296ULL) +
                                             " | 0% Xs\n\nWrote 0 bytes to flash!\n\nClose input file " + url +
                                             "\n\nLoading data fail.\n\n");
    ASSERT_EQ(line.writes.size(), 1u);  // the identify frame only
    EXPECT_EQ(exceptFlag, 1);
}

TEST_F(Transfer, PortThatCannotBeOpenedReportsRightAfterTheFileLines) {
    const std::string url = image("fw.bin", 10000);
    Environment failing = env();
    // Opening throws here, so the fail report follows the file lines directly, without the
    // "Writing" lines.
    failing.openPort = [](const Text&, const Text&) -> Port { throw PortError("cannot open COM5: busy"); };
    download(url, std::string("COM5"), std::string("115200"), std::string("Board1"), failing);
    EXPECT_EQ(withoutSeconds(out.str()),
              fileLines(url, 10000) + " | 0% Xs\n\nWrote 0 bytes to flash!\n\nClose input file " + url +
                  "\n\nLoading data fail.\n\n");
    EXPECT_EQ(exceptFlag, 1);
    ASSERT_EQ(causes.size(), 1u);
    EXPECT_EQ(causes[0].reason, "cannot open COM5: busy");
    EXPECT_EQ(causes[0].step, "opening the port");
}

// Before the image file is open nothing is caught and nothing more is printed.
TEST_F(Transfer, FailuresBeforeTheFileIsOpenGoToTheCaller) {
    const std::string url = image("fw.bin", 10);
    // A missing URL and a missing file both throw `FileError`, and a missing board name throws
    // some other exception. None of them prints anything.
    EXPECT_THROW(download(std::nullopt, std::string("COM5"), std::string("1"), std::string("B"), env()), FileError);
    EXPECT_THROW(download((dir / "missing.bin").string(), std::string("COM5"), std::string("1"), std::string("B"), env()),
                 FileError);
    EXPECT_THROW(download(url, std::string("COM5"), std::string("1"), std::nullopt, env()), std::exception);
    EXPECT_EQ(out.str(), "");

    // The file vanishes during the pause: the three file lines stand alone.
    line.onSleep = [url](double) { fs::remove(url); };
    EXPECT_THROW(download(url, std::nullopt, std::string("1"), std::string("B"), env()), FileError);
    EXPECT_EQ(out.str(), "Open Serial port: None\nGet input file name: " + url + "\nGet input file size: 10\n");
    EXPECT_EQ(exceptFlag, 0);
    EXPECT_TRUE(line.writes.empty());
}

// A Ctrl-C during the 1.0 s pause leaves `run` as an exception after only the file lines. One at
// the third data frame is caught, and the fail report shows the two accepted frames (81%, 8192
// bytes).
TEST_F(Transfer, CtrlCInThePauseEndsSilentlyAndInTheExchangeWithTheReport) {
    const std::string url = image("fw.bin", 10000);
    line.onSleep = [](double seconds) {
        if (seconds == 1.0) {
            throw Interrupted("interrupted by Ctrl-C");
        }
    };
    EXPECT_THROW(run(url), Interrupted);
    EXPECT_EQ(out.str(), fileLines(url, 10000));
    EXPECT_TRUE(line.writes.empty());

    out.str("");
    // Clear the pause hook so the second run gets past the pause.
    line.onSleep = nullptr;
    line.respond = [this, answer = line.respond](const Bytes& frame, std::size_t index) {
        if (dataAccepted == 2) {
            throw Interrupted("interrupted by Ctrl-C");
        }
        return answer(frame, index);
    };
    run(url);
    EXPECT_EQ(withoutSeconds(out.str()), fileLines(url, 10000) + writingLines(url, 10000) +
                                             "## | 81% Xs\n\nWrote 8192 bytes to flash!\n\nClose input file " +
                                             url + "\n\nLoading data fail.\n\n");
    EXPECT_EQ(exceptFlag, 1);
}

}  // namespace
}  // namespace boardflash

namespace boardflash {
namespace {

// The cause a failed upload carries: the step, what came instead of the
// answer awaited, and how often the frame was refused.
TEST_F(Transfer, FailuresCarryTheirStepAndWhatTheBoardSent) {
    struct Case {
        std::map<std::string, int> refuse;
        std::map<std::string, std::string> say;
        std::string step;
        std::string received;
        bool cut;
        int refusals;
        bool expectsEcho;
    };
    const std::string noise(100, '?');
    // The 100 bytes of noise are kept only in part: the last 64 bytes, marked as cut. Begin is
    // refused twice and then silent, so the failure counts 2 refusals. Only the identify case
    // records the echo it expected.
    const Case cases[] = {
        {{}, {{"identify", "Board2\r\n"}}, "the identify frame", "Board2\r\n", false, 0, true},
        {{}, {{"size", "ok\r\n"}}, "the size frame", "ok\r\n", false, 0, false},
        {{{"begin", 2}}, {{"begin", ""}}, "the begin frame", "", false, 2, false},
        {{}, {{"data:3", ""}}, "data frame 3 of 3 (type 6, image bytes 8192 to 9999)", "", false, 0, false},
        {{}, {{"end", noise}}, "the end frame", noise.substr(36), true, 0, false},
    };
    const std::string url = image("fw.bin", 10000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        line = FakeLine{};
        dataAccepted = 0;
        SetUp();
        causes.clear();
        board.refuse = c.refuse;
        board.say = c.say;
        run(url);
        ASSERT_EQ(causes.size(), 1u);
        const Failure& failure = causes[0];
        EXPECT_EQ(failure.step, c.step);
        // Even a wrong answer ends in a timeout, because the expected answer never arrives.
        EXPECT_TRUE(failure.timedOut);
        EXPECT_EQ(failure.received, bytes(c.received));
        EXPECT_EQ(failure.receivedCut, c.cut);
        EXPECT_EQ(failure.refusals, c.refusals);
        EXPECT_EQ(failure.expected, c.expectsEcho ? std::optional(bytes("Board1\r\n")) : std::nullopt);
    }
    EXPECT_TRUE(figures.empty());
}

// A frame refused for more than a minute fails with the count and the time;
// one refused for a few seconds (the board erasing flash) passes.
TEST_F(Transfer, EndlessRefusalsFailTheUploadWithTheirCountAndTime) {
    // With each read charged 0.1 s, refusals pile up until the one-minute limit, roughly 600 of
    // them.
    board.refuse = {{"data:2", 1000000}};
    line.readCost = 0.1;
    const std::string url = image("fw.bin", 10000);
    run(url);
    ASSERT_EQ(causes.size(), 1u);
    const Failure& failure = causes[0];
    EXPECT_EQ(failure.step, "data frame 2 of 3 (type 5, image bytes 4096 to 8191)");
    EXPECT_FALSE(failure.timedOut);
    EXPECT_EQ(failure.refusals, 1000000 - board.refuse["data:2"]);
    // Frame 2 went out once for each refusal and was never sent again after the last one.
    EXPECT_EQ(failure.refusals, static_cast<int>(dataFrames().size()) - 1);
    EXPECT_GT(failure.refusingSeconds, 60.0);
    EXPECT_LT(failure.refusingSeconds, 61.0);
    EXPECT_EQ(withoutSeconds(out.str()), fileLines(url, 10000) + writingLines(url, 10000) +
                                             "# | 40% Xs\n\nWrote 4096 bytes to flash!\n\nClose input file " +
                                             url + "\n\nLoading data fail.\n\n");

    causes.clear();
    line = FakeLine{};
    dataAccepted = 0;
    SetUp();
    // 150 refusals at 0.1 s each stay well under the minute, so the upload succeeds with 150
    // resends.
    board.refuse = {{"data:2", 150}};  // 15 s of refusals
    line.readCost = 0.1;
    run(url);
    EXPECT_TRUE(causes.empty());
    ASSERT_EQ(figures.size(), 1u);
    EXPECT_EQ(figures[0].framesResent, 150);
}

// Ctrl-C in the 10 ms pause after the last, short data frame: the report
// counts what the board took (all 10000 bytes, 100 %), and the cause names the
// pause, not the frame the board had already accepted.
TEST_F(Transfer, CtrlCInThePauseAfterTheLastDataFrameCountsItAndNamesThePause) {
    const std::string url = image("fw.bin", 10000);
    line.onSleep = [this](double seconds) {
        // A 10 ms sleep once three frames are accepted is the pause after the last data frame.
        // Only two marks are drawn, yet the report counts 100% and all 10000 bytes.
        if (seconds == 0.010 && dataAccepted == 3) {
            throw Interrupted("interrupted by Ctrl-C");
        }
    };
    run(url);
    EXPECT_EQ(withoutSeconds(out.str()), fileLines(url, 10000) + writingLines(url, 10000) +
                                             "## | 100% Xs\n\nWrote 10000 bytes to flash!\n\nClose input file " +
                                             url + "\n\nLoading data fail.\n\n");
    ASSERT_EQ(causes.size(), 1u);
    EXPECT_EQ(causes[0].step,
              "the pause after data frame 3 of 3 (type 6, image bytes 8192 to 9999), which the board accepted");
    EXPECT_EQ(causes[0].reason, "interrupted by Ctrl-C");
    EXPECT_TRUE(causes[0].received.empty());
    EXPECT_EQ(causes[0].refusals, 0);
}

// Without --port the port is opened in name only; its first use fails, and
// that is the opening's failure. The console report is that of any failed opening.
TEST_F(Transfer, NoPortGivenFailsAtTheOpeningOfThePort) {
    const std::string url = image("fw.bin", 100);
    Environment unnamed = env();
    // The real `openPort`, given no name, does not fail at once. The "Writing" lines are therefore
    // printed before its first use fails, unlike the opening that throws in the test above.
    unnamed.openPort = [](const Text& name, const Text& baud) { return openPort(name, baud, Cancel{}); };
    download(url, std::nullopt, std::string("115200"), std::string("Board1"), unnamed);
    EXPECT_EQ(withoutSeconds(out.str()),
              "Open Serial port: None\nGet input file name: " + url + "\nGet input file size: 100\n" +
                  writingLines(url, 100) + " | 0% Xs\n\nWrote 0 bytes to flash!\n\nClose input file " + url +
                  "\n\nLoading data fail.\n\n");
    ASSERT_EQ(causes.size(), 1u);
    EXPECT_EQ(causes[0].step, "opening the port");
    EXPECT_EQ(causes[0].reason, "no port given (--port)");
}

// A telnet server's negotiation reaches a raw remote port before the identify
// frame goes out (and is dropped there with the rest of the stale input) or
// with the board's echo, as timing has it. Either way the upload stops at the
// identify frame, knowing that the stream began with telnet, rather than
// going on to lose the image's 0xFF bytes to the server.
TEST_F(Transfer, TelnetAtTheStartOfARawRemotePortStopsAtTheIdentifyFrame) {
    // The same negotiation bytes either wait on the line before the identify frame or arrive with
    // its answer.
    const std::string negotiation{'\xFF', '\xFB', '\x03', '\xFF', '\xFB', '\x01'};
    const struct {
        const char* when;
        std::string stale;  // on the line before the identify frame
        std::string echo;   // the answer to the identify frame
    } cases[] = {
        {"dropped before, no echo", negotiation, ""},
        {"dropped before, then the echo", negotiation, "Board1\r\n"},
        {"with the echo", "", negotiation + "Board1\r\n"},
    };
    const std::string url = image("fw.bin", 100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        line = FakeLine{};
        SetUp();
        causes.clear();
        // Preloaded input stands for bytes already on the line before the identify frame is
        // written.
        line.incoming.assign(c.stale.begin(), c.stale.end());
        board.say = {{"identify", c.echo}};
        run(url, std::string("socket://rack7:4000"));
        ASSERT_EQ(causes.size(), 1u);
        EXPECT_EQ(causes[0].step, "the identify frame");
        EXPECT_TRUE(causes[0].telnetAtStart);
        EXPECT_EQ(line.writes.size(), c.echo.empty() ? line.writes.size() : 1u);  // no size frame went out
    }
}

TEST_F(Transfer, SuccessTellsItsFiguresAndNoFailure) {
    // Two refusals of data frame 2 plus one of the end frame make 3 resends. The extra exchanges
    // push the time past the 0.13 s of an unrefused upload.
    board.refuse = {{"data:2", 2}, {"end", 1}};
    run(image("fw.bin", 10000));
    EXPECT_TRUE(causes.empty());
    ASSERT_EQ(figures.size(), 1u);
    EXPECT_EQ(figures[0].bytes, 10000u);
    EXPECT_EQ(figures[0].dataFrames, 3);
    EXPECT_EQ(figures[0].framesResent, 3);
    EXPECT_GT(figures[0].seconds, 0.13);
}

}  // namespace
}  // namespace boardflash
