// The events an upload hands its sink, on a scripted line: what a second
// rendering (JSON, a many-board view) can count on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_line.h"
#include "transfer/download.h"

namespace boardflash {
namespace {

using testing::bytes;
using testing::FakeLine;
namespace fs = std::filesystem;

// One letter per event, with the figures that matter, so that a whole upload
// reads as one line.
std::string shorthand(const Event& event) {
    if (const auto* begin = std::get_if<Begin>(&event)) {
        return "B" + std::to_string(begin->bytes) + "/" + std::to_string(begin->frames);
    }
    if (std::holds_alternative<Opened>(event)) {
        return "O";
    }
    if (const auto* step = std::get_if<Step>(&event)) {
        return "S" + std::to_string(static_cast<int>(step->stage));
    }
    if (const auto* progress = std::get_if<Progress>(&event)) {
        return "P" + std::to_string(progress->frame) + ":" + std::to_string(progress->bytes);
    }
    if (const auto* refused = std::get_if<Refused>(&event)) {
        return "R" + std::to_string(static_cast<int>(refused->stage)) + "." + std::to_string(refused->frame) + "x" +
               std::to_string(refused->refusals);
    }
    const End& end = std::get<End>(event);
    return std::string(end.success ? "E+" : "E-") + (end.reportDue ? "r" : "") + std::to_string(end.bytes);
}

struct Recorder {
    std::vector<std::string> events;
    std::vector<End> ends;
    std::vector<std::string> begins;  // their fingerprints
    Sink sink() {
        return [this](const Event& event) {
            events.push_back(shorthand(event));
            if (const auto* end = std::get_if<End>(&event)) {
                ends.push_back(*end);
            }
            if (const auto* begin = std::get_if<Begin>(&event)) {
                begins.push_back(begin->imageSha256);
            }
        };
    }
};

class UploadEvents : public ::testing::Test {
protected:
    FakeLine line;
    Recorder recorder;
    int noAtFrame = 0;  // the data frame (1-based) refused twice; 0: none
    fs::path dir = fs::temp_directory_path() /
                   ("boardflash-events-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));

    void SetUp() override {
        fs::create_directories(dir);
        line.respond = [this, data = 0, refused = 0](const Bytes& frame, std::size_t) mutable {
            if (frame.at(4) == 0) {
                return bytes("Board1\r\n");
            }
            if (frame.at(4) >= 4 && data + 1 == noAtFrame && refused < 2) {
                ++refused;
                return bytes("NO\r\n");
            }
            data += frame.at(4) >= 4 ? 1 : 0;
            return bytes("OK\r\n");
        };
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string image(std::size_t size) {
        const std::string path = (dir / "fw.bin").string();
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        return path;
    }

    UploadOutcome run(const Text& url, const Text& board = std::string("Board1")) {
        return upload(UploadRequest{url, std::string("COM5"), std::string("115200"), board},
                      UploadContext{[this](const Text&, const Text&) { return line.port(); }, line.clock(),
                                    recorder.sink()});
    }
};

TEST_F(UploadEvents, ASuccessfulUploadTellsEveryStepWithAbsoluteFigures) {
    noAtFrame = 2;
    const UploadOutcome outcome = run(image(10000));
    EXPECT_TRUE(outcome.success);
    EXPECT_FALSE(outcome.failure);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"B10000/3", "O", "S0", "S1", "S2", "S3", "P1:4096",
                                                         "R3.2x1", "R3.2x2", "P2:8192", "P3:10000", "S4", "E+r10000"}));
    ASSERT_EQ(recorder.ends.size(), 1u);
    ASSERT_TRUE(recorder.ends[0].figures);
    EXPECT_EQ(recorder.ends[0].figures->framesResent, 2);
}

// Exactly one End, whatever fails and wherever.
TEST_F(UploadEvents, EveryFailureEndsInOneEndEvent) {
    const std::string url = image(10);
    EXPECT_EQ(run(std::nullopt).reportDue, false);
    EXPECT_EQ(run(url, std::nullopt).reportDue, false);
    line.respond = [](const Bytes&, std::size_t) { return Bytes{}; };
    const UploadOutcome silent = run(url);
    EXPECT_TRUE(silent.reportDue);
    ASSERT_TRUE(silent.failure);
    EXPECT_EQ(silent.failure->step, "the identify frame");
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"E-0", "E-0", "B10/1", "O", "S0", "E-r0"}));
    ASSERT_EQ(recorder.ends.size(), 3u);
    EXPECT_EQ(recorder.ends[1].failure->reason, "no board name given (--board)");
}

// The image's fingerprint, taken before the port opens, rides on Begin and
// End: on a failure after it was taken too, and empty where the image was
// never read.
TEST_F(UploadEvents, BeginAndEndCarryTheImagesFingerprint) {
    const std::string url = image(10000);
    const std::string xs =  // sha256sum of 10000 x
        "e4ee97ec252749d2096447e849628d0d7734f51700416eefbb33574bf0b3ee75";
    ASSERT_TRUE(run(url).success);
    line.respond = [](const Bytes&, std::size_t) { return Bytes{}; };
    EXPECT_FALSE(run(url).success);
    EXPECT_FALSE(run((dir / "missing.bin").string()).success);
    ASSERT_EQ(recorder.ends.size(), 3u);
    EXPECT_EQ(recorder.ends[0].imageSha256, xs);
    EXPECT_EQ(recorder.ends[0].figures->imageSha256, xs);
    EXPECT_EQ(recorder.ends[1].imageSha256, xs);
    EXPECT_EQ(recorder.ends[2].imageSha256, "");
    EXPECT_EQ(recorder.begins, (std::vector<std::string>{xs, xs}));
}

// Ctrl-C before the port opens: the image is not read to the end for its
// fingerprint first, and the pause after the file lines ends at once.
TEST_F(UploadEvents, CtrlCBeforeThePortOpensSkipsTheFingerprint) {
    const Cancel cancel = makeCancel();
    requestCancel(cancel, CancelCause::ctrlC);
    UploadContext context = systemContext(cancel, recorder.sink());
    context.openPort = [](const Text&, const Text&) -> Port { throw std::logic_error("the port was opened"); };
    const UploadOutcome outcome =
        upload(UploadRequest{image(10000), std::string("COM5"), std::string("115200"), std::string("Board1")}, context);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->cause, Cause::interrupted);
    EXPECT_FALSE(outcome.reportDue);
    EXPECT_EQ(recorder.begins, (std::vector<std::string>{""}));
}

// A sink that throws is dropped; the upload goes on and ends as it would.
TEST_F(UploadEvents, ASinkThatThrowsCannotEndTheUpload) {
    int told = 0;
    const UploadOutcome outcome =
        upload(UploadRequest{image(5000), std::string("COM5"), std::string("115200"), std::string("Board1")},
               UploadContext{[this](const Text&, const Text&) { return line.port(); }, line.clock(),
                             [&told](const Event&) {
                                 ++told;
                                 throw std::runtime_error("a closed pipe");
                             }});
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace boardflash
