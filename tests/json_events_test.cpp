// The --json stream's pieces: the code of every failure as a table, the
// objects made of events, and lines that stay whole and valid.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "report/failure_code.h"
#include "report/json_events.h"
#include "fake_line.h"
#include "os/file.h"
#include "transfer/download.h"

namespace boardflash {
namespace {

using testing::bytes;

// Builds a port failure with only a step and a fault. The default step is one taken during set-up,
// so a lost connection there maps to connect_failed; a later step maps it to vanished.
Failure port(PortFault fault, const std::string& step = "opening the port") {
    Failure failure;
    failure.step = step;
    failure.fault = fault;
    return failure;
}

// Builds a failure that carries only a cause, with no step, fault or bytes, for the codes that
// depend on the cause alone.
Failure cause(Cause what) {
    Failure failure;
    failure.cause = what;
    return failure;
}

// With echo set, the failure is a timeout on the identify frame, expecting the board name
// "Board1"; otherwise it is a timeout on the size frame with nothing expected. The received bytes
// then decide between wrong_board, no_reply and bad_reply.
Failure timedOut(bool echo, const std::string& received) {
    Failure failure;
    failure.step = echo ? "the identify frame" : "the size frame";
    failure.timedOut = true;
    if (echo) {
        failure.expected = bytes("Board1\r\n");
    }
    failure.received = bytes(received);
    return failure;
}

// Same as a timed-out identify frame that received "NO\r\n", but flagged as refused, which must
// map to identify_refused rather than wrong_board.
Failure identifyRefused() {
    Failure failure = timedOut(true, "NO\r\n");
    failure.identifyRefused = true;
    return failure;
}

// Builds 6000 refusals over 60.01 seconds, just past a minute, which maps to the refused code.
Failure refusedTooLong() {
    Failure failure;
    failure.refusals = 6000;
    failure.refusingSeconds = 60.01;
    return failure;
}

// One row of the code table: a label printed when the check fails, the failure built for it, and
// the code that failureCode must return.
struct CodeCase {
    const char* what;
    Failure failure;
    std::string_view code;
};

// Checks that each failure maps to the narrowest code. It also checks that the codes reached here,
// plus the three that come from outside uploads, match both failureCodes and the schema's enum
// exactly. A new code must therefore be added to all three places.
TEST(FailureCode, EveryFailureHasTheMostSpecificCode) {
    Failure interruptedPort = port(PortFault::connectionLost, "data frame 1 of 1 (type 4, image bytes 0 to 9)");
    interruptedPort.cause = Cause::interrupted;  // Ctrl-C wins over what the port was doing
    const CodeCase cases[] = {
        {"no --url", cause(Cause::noImage), "no_image"},
        {"no file there", cause(Cause::imageNotFound), "image_not_found"},
        {"a folder, a shrinking file", cause(Cause::imageUnreadable), "image_unreadable"},
        {"no --board", cause(Cause::noBoardName), "no_board_name"},
        {"no --port", port(PortFault::notGiven), "no_port"},
        {"no such port", port(PortFault::notFound), "port_not_found"},
        {"held by another", port(PortFault::inUse), "port_busy"},
        {"no permission", port(PortFault::accessDenied), "permission_denied"},
        {"speed", port(PortFault::badSpeed), "bad_speed"},
        {"not a serial port", port(PortFault::other), "port_error"},
        {"usb: name that two ports fit", port(PortFault::ambiguous), "port_error"},
        {"server unreachable", port(PortFault::unreachable), "connect_failed"},
        {"no telnet", port(PortFault::notTelnet), "connect_failed"},
        {"no com port option", port(PortFault::noComPort), "connect_failed"},
        {"settings not taken", port(PortFault::negotiation), "connect_failed"},
        {"closed while set up", port(PortFault::connectionLost), "connect_failed"},
        {"closed later", port(PortFault::connectionLost, "the identify frame"), "vanished"},
        {"device gone", port(PortFault::gone, "the begin frame"), "vanished"},
        {"another name", timedOut(true, "Board2\r\n"), "wrong_board"},
        {"NO to the identify frame", identifyRefused(), "identify_refused"},
        {"no echo", timedOut(true, ""), "no_reply"},
        {"no OK or NO", timedOut(false, ""), "no_reply"},
        {"ok instead of OK", timedOut(false, "ok\r\n"), "bad_reply"},
        {"refused for a minute", refusedTooLong(), "refused"},
        {"Ctrl-C", cause(Cause::interrupted), "interrupted"},
        {"the image rewritten meanwhile", cause(Cause::imageChanged), "image_changed"},
        {"Ctrl-C on a lost connection", interruptedPort, "interrupted"},
        {"the image's address gave none", cause(Cause::fetchFailed), "fetch_failed"},
        {"not the digest asked for", cause(Cause::imageDigestMismatch), "image_digest_mismatch"},
        {"no board in the manifest", cause(Cause::manifest), "manifest_error"},
        {"the command before the upload failed", cause(Cause::beforeFailed), "before_failed"},
    };
    // The command line's code, the record's and the live page's, which no upload ends with.
    std::set<std::string> seen{usageEndFields("x")["error"]["code"].get<std::string>(), "history_error",
                               "serve_error"};
    // The label is streamed into the expectation so a mismatch names its row; every code returned
    // is also collected for the completeness checks below.
    for (const CodeCase& c : cases) {
        EXPECT_EQ(failureCode(c.failure), c.code) << c.what;
        seen.insert(std::string(failureCode(c.failure)));
    }
    // Every code is reached, and the schema lists exactly these.
    EXPECT_EQ(seen, std::set<std::string>(failureCodes.begin(), failureCodes.end()));
    // The schema is read from the source tree, not from the build output, so this test fails when
    // the document and the code drift apart.
    std::ifstream file(BOARDFLASH_SOURCE_DIR "/doc/events.schema.json");
    const Json schema = Json::parse(file);
    std::set<std::string> listed;
    for (const Json& code : schema["$defs"]["error"]["properties"]["code"]["enum"]) {
        listed.insert(code.get<std::string>());
    }
    EXPECT_EQ(listed, seen);
}

// The facts that tell codes apart are set where the failure is raised.
TEST(FailureCode, CaughtFailuresCarryTheirCause) {
    // Wraps an error in an exception_ptr and returns the cause that failureOf extracts from it, as
    // a caught exception would produce.
    const auto of = [](auto error) { return failureOf(std::make_exception_ptr(error)).cause; };
    EXPECT_EQ(of(FileError("no image file given (--url)", FileFault::notGiven)), Cause::noImage);
    EXPECT_EQ(of(FileError("cannot open x", FileFault::notFound)), Cause::imageNotFound);
    EXPECT_EQ(of(FileError("the image file ended early")), Cause::imageUnreadable);
    EXPECT_EQ(of(NoBoardName("no board name given (--board)")), Cause::noBoardName);
    EXPECT_EQ(of(ImageChanged("not sent: the image file changed")), Cause::imageChanged);
    EXPECT_EQ(of(Interrupted("terminated")), Cause::interrupted);
    // A PortError yields Cause::other, because port failures are told apart by their fault, not by
    // their cause.
    EXPECT_EQ(of(PortError("x", PortFault::gone, {})), Cause::other);

    // A path in the temp directory that is expected not to exist; both the size query and the open
    // must report it as notFound, not as a generic error.
    const std::filesystem::path missing = std::filesystem::temp_directory_path() / "boardflash-no-such-image.bin";
    try {
        fileSize(missing.string());
        FAIL() << "a missing image was sized";
    } catch (const FileError& error) {
        EXPECT_EQ(error.fault, FileFault::notFound) << error.what();
    }
    try {
        openImage(missing.string());
        FAIL() << "a missing image was opened";
    } catch (const FileError& error) {
        EXPECT_EQ(error.fault, FileFault::notFound) << error.what();
    }
    try {
        // A directory exists but is not an image, so sizing it must report unreadable, not
        // notFound.
        fileSize(std::filesystem::temp_directory_path().string());
        FAIL() << "a folder was sized";
    } catch (const FileError& error) {
        EXPECT_EQ(error.fault, FileFault::unreadable) << error.what();
    }
}

// The end's message and hints are the -v lines' texts.
TEST(JsonEvents, AFailedEndSaysWhatMinusVSays) {
    // Another board's name in reply to the identify frame; the end's error repeats the -v message
    // word for word, with the bytes shown escaped.
    Failure failure = timedOut(true, "Board2\r\n");
    const Json error = errorFields(failure);
    EXPECT_EQ(error["code"], "wrong_board");
    EXPECT_EQ(error["step"], "the identify frame");
    EXPECT_EQ(error["message"],
              "the identify frame: another board answered, \"Board2\\r\\n\"; expected \"Board1\\r\\n\"");
    ASSERT_EQ(error["hints"].size(), 1u);
    EXPECT_EQ(error["hints"][0],
              "the board calls itself \"Board2\": give --board exactly as the board spells it (case and all)");
}

TEST(JsonEvents, EventsBecomeObjects) {
    // Events with no JSON form return an empty result, so the stream writes no line for them.
    EXPECT_FALSE(eventObject(Opened{}));
    EXPECT_FALSE(eventObject(Step{Stage::writing}));

    // An absent port is written as null rather than being left out, and fields keep their declared
    // order.
    const auto begin = eventObject(Begin{std::nullopt, "Board1", "fw.bin", 10000, 3});
    ASSERT_TRUE(begin);
    EXPECT_EQ(jsonLine(begin->fields), R"({"port":null,"board":"Board1","image":"fw.bin","bytes":10000,"frames":3})");

    // Percent rounds down: 100 only for the whole image.
    const std::pair<std::uint64_t, std::uint64_t> figures[] = {{4096, 10000}, {4096, 4097}, {1, 3}, {10000, 10000}};
    // Each value is the floor of the percentage: 4096 of 10000 gives 40.96, so 40; 4096 of 4097
    // gives 99.98, so 99; 1 of 3 gives 33; only 10000 of 10000 gives 100.
    const std::uint64_t percents[] = {40, 99, 33, 100};
    for (std::size_t i = 0; i < std::size(figures); ++i) {
        const auto progress = eventObject(Progress{1, 3, figures[i].first, figures[i].second});
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->fields["percent"], percents[i]) << figures[i].first << "/" << figures[i].second;
    }

    // Stage::sizing is written as the stage name "size"; the frame number comes before the stage
    // and the count after it.
    const auto refused = eventObject(Refused{Stage::sizing, 0, 2});
    ASSERT_TRUE(refused);
    EXPECT_EQ(jsonLine(refused->fields), R"({"frame":0,"stage":"size","refusals":2})");

    // A success: the whole image and the report's seconds; a failure: what
    // the board accepted, also when the end frame failed and the report
    // counts nothing.
    const std::string sha = "e4ee97ec252749d2096447e849628d0d7734f51700416eefbb33574bf0b3ee75";
    // The report's 0.12499 seconds is written as 0.12, and image_source is null when no source is
    // given.
    const auto done = eventObject(End{true, 10000, 10000, 10000, 0.12499, std::nullopt, true, std::nullopt, sha});
    ASSERT_TRUE(done);
    EXPECT_EQ(jsonLine(done->fields),
              R"({"result":"success","bytes":10000,"seconds":0.12,"image_sha256":")" + sha + R"(","image_source":null})");
    Failure atEnd = timedOut(false, "");
    atEnd.step = "the end frame";
    // The second figure is 0, yet bytes is still 10000, which is what the board accepted before
    // the end frame went unanswered.
    const auto failed = eventObject(End{false, 0, 10000, 10000, 9.5, atEnd, true, std::nullopt, sha});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->fields["bytes"], 10000);
    EXPECT_EQ(failed->fields["image_sha256"], sha);
    // An image never read has none.
    const auto early = eventObject(End{false, 0, 0, 0, 0, cause(Cause::imageNotFound), false, std::nullopt, ""});
    ASSERT_TRUE(early);
    EXPECT_EQ(early->fields["image_sha256"], nullptr);
    EXPECT_EQ(failed->fields["error"]["code"], "no_reply");
    EXPECT_EQ(failed->fields["error"]["step"], "the end frame");
}

// Text that is not UTF-8 becomes U+FFFD; control bytes and quotes are escaped.
TEST(JsonEvents, LinesAreValidJsonWhateverTheNames) {
    const std::string line = jsonLine(Json{{"board", "a\xFF\x01\"\xC3"}, {"port", "COM\xE2\x82"}});
    EXPECT_EQ(line, "{\"board\":\"a\xEF\xBF\xBD\\u0001\\\"\xEF\xBF\xBD\",\"port\":\"COM\xEF\xBF\xBD\"}");
    // Parsing the line back yields the replaced text, showing that the line is valid JSON.
    EXPECT_EQ(Json::parse(line)["board"], "a\xEF\xBF\xBD\x01\"\xEF\xBF\xBD");
}

// Every line whole, v, type and time first, time in milliseconds; lines of
// two uploads on two threads never mix.
TEST(JsonEvents, StreamWritesWholeLines) {
    std::ostringstream out;
    // The clock always returns 1.23456, so every line's time must read 1.235, rounded to
    // milliseconds.
    const JsonStream stream(out, [] { return 1.23456; });
    EXPECT_FALSE(stream.ended());
    // Two sinks share one stream, and each adds its own port to its lines; the end line below
    // shows "port":"COM5" last.
    const Sink first = jsonEvents(stream, std::string("COM5"));
    const Sink second = jsonEvents(stream, std::string("COM6"));
    const auto feed = [](const Sink& sink) {
        // Each thread sends 500 progress events with rising frame numbers, so any interleaving of
        // half-written lines would break parsing or ordering.
        for (std::uint64_t frame = 1; frame <= 500; ++frame) {
            sink(Progress{frame, 500, frame * 10, 5000});
        }
    };
    // std::thread copies each sink, so both threads write through copies that share the same
    // stream.
    std::thread a(feed, first);
    std::thread b(feed, second);
    a.join();
    b.join();
    // An End through either sink marks the shared stream as ended.
    first(End{true, 5000, 5000, 5000, 1.0, std::nullopt, true, std::nullopt});
    EXPECT_TRUE(stream.ended());

    std::istringstream lines(out.str());
    int count = 0;
    std::uint64_t last[2] = {0, 0};
    for (std::string line; std::getline(lines, line); ++count) {
        // v and type must lead every line, ahead of the event's own fields.
        EXPECT_TRUE(line.starts_with(R"({"v":1,"type":")")) << line;
        const Json object = Json::parse(line);
        EXPECT_EQ(object["time"], 1.235);
        if (object["type"] == "progress") {
            // Lines from the two ports may interleave, but each port's frames must keep rising, so
            // order within a thread is preserved.
            const int which = object["port"] == "COM5" ? 0 : 1;
            EXPECT_GT(object["frame"].get<std::uint64_t>(), last[which]);
            last[which] = object["frame"];
        }
    }
    // 500 progress lines from each thread plus one end line: 1001 in all.
    EXPECT_EQ(count, 1001);
    EXPECT_TRUE(out.str().ends_with(R"("result":"success","bytes":5000,"seconds":1.0,"image_sha256":null,"image_source":null,"port":"COM5"})" "\n"));
}

// A board that refuses every copy of a frame for a minute, on a scripted line
// and clock: a few refused objects a second, each with the running count, and
// the last refusal before the frame is accepted or the upload ends written
// whatever the time.
TEST(JsonEvents, RefusalsAreCoalescedAndTheLastIsNeverLost) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "boardflash-json-refusals.bin";
    // 9000 bytes so the upload has a second data frame, which is the one refused.
    std::ofstream(path, std::ios::binary) << std::string(9000, 'x');
    const struct {
        const char* name;
        int refusals;  // of data frame 2; more than fit in a minute: refused to the end
    } cases[] = {{"refused then accepted", 7}, {"refused to the end", 1000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeLine line;
        int refused = 0;
        int accepted = 0;  // data frames
        line.respond = [&](const Bytes& frame, std::size_t) {
            // Byte 4 tells frames apart: a 0 is answered with the board name, and values 5 and 6
            // count as data frames.
            if (frame.at(4) == 0) {
                return bytes("Board1\r\n");
            }
            const bool data = frame.at(4) == 5 || frame.at(4) == 6;
            // Only the second data frame is refused, once per copy, until the case's count is used
            // up.
            if (data && accepted == 1 && refused < c.refusals) {
                ++refused;
                return bytes("NO\r\n");
            }
            // Refused copies are not counted; a data frame counts only when it gets OK.
            accepted += data ? 1 : 0;
            return bytes("OK\r\n");
        };
        std::ostringstream out;
        // The stream uses the fake line's clock, so the gaps between refused lines follow scripted
        // time, not real time.
        const JsonStream stream(out, [&line] { return line.now; });
        int told = 0;  // the refusals the upload told of (the one it gives up on comes as the end)
        const Sink json = jsonEvents(stream);
        // Records the count of the latest Refused event before passing it to the JSON sink, so the
        // last one sent can be checked against what was written.
        const Sink sink = [&](const Event& event) {
            if (const Refused* refusal = std::get_if<Refused>(&event)) {
                told = refusal->refusals;
            }
            json(event);
        };
        upload(UploadRequest{path.string(), std::string("COM5"), std::string("115200"), std::string("Board1")},
               UploadContext{[&line](const Text&, const Text&) { return line.port(); }, line.clock(), sink});
        std::vector<Json> objects;
        std::istringstream lines(out.str());
        for (std::string text; std::getline(lines, text);) {
            objects.push_back(Json::parse(text));
        }
        std::vector<int> counts;
        double last = -1;
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (objects[i]["type"] != "refused") {
                continue;
            }
            counts.push_back(objects[i]["refusals"]);
            const double time = objects[i]["time"];
            // A refused object is never the last line, because an end always follows; at() would
            // throw otherwise. The refusal just before the stream moves on is exempt from the gap.
            const bool movesOn = objects.at(i + 1)["type"] != "refused";
            // Apart from that exemption, refused lines must be at least refusedGap apart, with a
            // millisecond of slack for rounding.
            EXPECT_TRUE(time - last >= refusedGap - 0.001 || movesOn) << objects[i];
            last = time;
        }
        ASSERT_FALSE(counts.empty());
        EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
        EXPECT_EQ(counts.front(), 1);
        EXPECT_EQ(counts.back(), told);  // the last refusal, whatever its time
        if (c.refusals > 100) {
            EXPECT_EQ(objects.back()["error"]["code"], "refused");
            // A minute of refusals allows one line per gap, plus the first and the one kept before
            // the end.
            EXPECT_LE(counts.size(), 60 / refusedGap + 2);  // a minute of refusals
            // More than 1000 refusals reached the board, yet only a few dozen lines were written,
            // which shows the coalescing.
            EXPECT_GT(refused, 1000);
        } else {
            EXPECT_EQ(objects.back()["result"], "success");
        }
    }
    std::filesystem::remove(path);
}

// On a scripted line: a board that refuses every copy of a frame for a minute
// ends the upload as refused; one that never answers the end frame leaves
// every data byte accepted.
TEST(JsonEvents, UploadsOnAScriptedLineEndWithTheirCodes) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "boardflash-json-events.bin";
    std::ofstream(path, std::ios::binary) << std::string(5000, 'x');
    // Runs a whole upload on a scripted line and keeps only the fields of the last end object; if
    // none was sent, it returns an empty Json.
    const auto end = [&path](std::function<Bytes(const Bytes&, std::size_t)> respond) {
        testing::FakeLine line;
        line.respond = std::move(respond);
        std::optional<Json> last;
        const Sink sink = [&last](const Event& event) {
            if (const auto object = eventObject(event); object && object->type == "end") {
                last = object->fields;
            }
        };
        upload(UploadRequest{path.string(), std::string("COM5"), std::string("115200"), std::string("Board1")},
               UploadContext{[&line](const Text&, const Text&) { return line.port(); }, line.clock(), sink});
        return last.value_or(Json());
    };
    // Every copy of a frame with byte 4 equal to 5 is refused, until the upload gives up after a
    // minute.
    const Json refused = end([](const Bytes& frame, std::size_t) {
        return frame.at(4) == 0 ? bytes("Board1\r\n") : frame.at(4) == 5 ? bytes("NO\r\n") : bytes("OK\r\n");
    });
    EXPECT_EQ(refused["error"]["code"], "refused");
    // 4096 bytes were accepted before the refused frame.
    EXPECT_EQ(refused["bytes"], 4096);
    const Json silentEnd = end([](const Bytes& frame, std::size_t) {
        // A frame with byte 4 equal to 3 gets no answer; all other frames get OK, so the whole
        // image has been accepted when the end frame goes silent.
        return frame.at(4) == 0 ? bytes("Board1\r\n") : frame.at(4) == 3 ? Bytes{} : bytes("OK\r\n");
    });
    EXPECT_EQ(silentEnd["error"]["code"], "no_reply");
    EXPECT_EQ(silentEnd["error"]["step"], "the end frame");
    EXPECT_EQ(silentEnd["bytes"], 5000);
    // A frame refused, then never answered: the silence is what ended it.
    const Json refusedThenSilent = end([refusals = 0](const Bytes& frame, std::size_t) mutable {
        return frame.at(4) == 0 ? bytes("Board1\r\n") : frame.at(4) != 5 ? bytes("OK\r\n")
                                                     : ++refusals <= 3    ? bytes("NO\r\n")
                                                                          : Bytes{};
    });
    EXPECT_EQ(refusedThenSilent["error"]["code"], "no_reply");
    EXPECT_EQ(refusedThenSilent["bytes"], 4096);
    EXPECT_NE(refusedThenSilent["error"]["message"].get<std::string>().find("refused the frame 3 times before"),
              std::string::npos)
        << refusedThenSilent;
    // NO to the identify frame is the loader's refusal, as a line of its own
    // only; then the frames after it are never sent.
    const struct {
        const char* answer;
        const char* code;
    } identifyAnswers[] = {
        {"NO\r\n", "identify_refused"},
        {"boot v1.2\r\nNO\r\n", "identify_refused"},
        {"UNO\r\n", "wrong_board"},
        {"NO\n", "wrong_board"},
    };
    // Only an exact "NO\r\n" line, even after other lines, is a refusal. "UNO\r\n" and a bare "\n"
    // ending count as another board's name.
    for (const auto& c : identifyAnswers) {
        const Json refusedIdentify = end([&c](const Bytes& frame, std::size_t) {
            return frame.at(4) == 0 ? bytes(c.answer) : bytes("OK\r\n");
        });
        EXPECT_EQ(refusedIdentify["error"]["code"], c.code) << c.answer;
        EXPECT_EQ(refusedIdentify["error"]["step"], "the identify frame");
    }
    // Removes the temporary image that both upload helpers read.
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace boardflash
