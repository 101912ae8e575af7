#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_line.h"
#include "protocol/frame.h"
#include "protocol/replies.h"
#include "protocol/reply_lines.h"

namespace boardflash {
namespace {

using testing::bytes;
using testing::FakeLine;

std::string quotedForTest(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        shown += c == '\r' ? "\\r" : c == '\n' ? "\\n" : c == '\0' ? "\\0" : std::string(1, c);
    }
    return shown;
}

Bytes hex(const std::vector<int>& values) {
    return Bytes(values.begin(), values.end());
}

TEST(Packet, BuildsTheWorkedFrames) {
    struct Case {
        Bytes payload;
        std::uint8_t type;
        Bytes frame;
    };
    const Case cases[] = {
        {bytes("Board"), 0, hex({0x55, 0xAA, 0x00, 0x05, 0x00, 0x42, 0x6F, 0x61, 0x72, 0x64, 0x5A})},
        {hex({0x00, 0x00, 0x27, 0x10}), 1, hex({0x55, 0xAA, 0x00, 0x04, 0x01, 0x00, 0x00, 0x27, 0x10, 0x36})},
        {hex({0x00, 0x00, 0x00, 0x00}), 1, hex({0x55, 0xAA, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01})},
        {bytes("begin:"), 2, hex({0x55, 0xAA, 0x00, 0x06, 0x02, 0x62, 0x65, 0x67, 0x69, 0x6E, 0x3A, 0x5F})},
        {bytes("end."), 3, hex({0x55, 0xAA, 0x00, 0x04, 0x03, 0x65, 0x6E, 0x64, 0x2E, 0x42})},
        {hex({0x01, 0x02, 0x03}), 4, hex({0x55, 0xAA, 0x00, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04})},
        {{}, 0xC3, hex({0x55, 0xAA, 0x00, 0x00, 0xC3, 0xC3})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(packet(c.payload, c.payload.size(), c.type), c.frame);
    }
}

TEST(Packet, FullDataFrameAndLengthOutsideTheCheck) {
    Bytes payload(4096);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    const Bytes frame = packet(payload, payload.size(), 0xFF);
    ASSERT_EQ(frame.size(), 4102u);
    EXPECT_EQ(frame[2], 0x10);
    EXPECT_EQ(frame[3], 0x00);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + 5));

    const Bytes other = packet(payload, 17, 0xFF);
    EXPECT_EQ(other[3], 17);
    EXPECT_EQ(other.back(), frame.back());
}

// Replies as they arrive on the line, and what the wait makes of them.
struct ReplyCase {
    const char* name;
    std::string arriving;
    int outcome;  // 1 accepted, 0 refused, -1 reply timeout
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class StatusReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(StatusReplies, AreRecognisedExactly) {
    FakeLine line;
    line.incoming.assign(GetParam().arriving.begin(), GetParam().arriving.end());
    const double start = line.now;
    if (GetParam().outcome < 0) {
        EXPECT_THROW(judgmentRecvStatus(line.port(), line.clock()), ReplyTimeout);
        // The deadline is checked before each read, and a read may take its window.
        EXPECT_GT(line.now - start, 8.0);
        EXPECT_LE(line.now - start, 9.1);
    } else {
        EXPECT_EQ(judgmentRecvStatus(line.port(), line.clock()), GetParam().outcome == 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, StatusReplies,
    ::testing::Values(ReplyCase{"ok", "OK\r\n", 1}, ReplyCase{"no", "NO\r\n", 0},
                      ReplyCase{"lower_case", "ok\r\n", -1}, ReplyCase{"no_cr", "OK\n", -1},
                      ReplyCase{"stray_byte_before_the_reply", "xOK\r\n", -1},
                      ReplyCase{"nul_before_the_reply", std::string("\0OK\r\n", 5), -1},
                      ReplyCase{"noise_on_the_same_line", "zzzzOK\r\n", -1},
                      ReplyCase{"a_lone_lf_then_ok", "\nOK\r\n", 1},
                      ReplyCase{"a_noise_line_then_no", "boot v1.2 ready\r\nNO\r\n", 0},
                      ReplyCase{"noise_lines_then_ok", "\r\n\r\nabc\r\nOK\r\n", 1},
                      ReplyCase{"nothing", "", -1}),
    [](const auto& info) { return std::string(info.param.name); });

// The replies as lines of their own in the stream since the frame went out:
// the same outcome wherever the reads cut the stream.
TEST(ReplyLines, FoundAsLinesOfTheirOwnWhereverTheReadsEnd) {
    const std::vector<Bytes> status{bytes("OK\r\n"), bytes("NO\r\n")};
    const std::vector<Bytes> echo{bytes("Board1\r\n")};
    const std::vector<Bytes> emptyName{bytes("\r\n")};
    const std::string longNoise(300, 'x');
    struct Case {
        std::string stream;
        const std::vector<Bytes>& wanted;
        std::optional<std::size_t> found;
    };
    const Case cases[] = {
        {"OK\r\n", status, 0},
        {"NO\r\n", status, 1},
        {"\nOK\r\n", status, 0},
        {"boot v1.2 ready\r\nNO\r\n", status, 1},
        {"OK\r\nNO\r\n", status, 0},
        {"ok\r\n", status, std::nullopt},
        {"OK\n", status, std::nullopt},
        {"OK\r\r\n", status, std::nullopt},
        {std::string("\0OK\r\n", 5), status, std::nullopt},
        {"NOK\r\n", status, std::nullopt},
        {"OOK\r\n", status, std::nullopt},
        {"Board1\r\n", echo, 0},
        {"boot v1.2 ready\r\nBoard1\r\n", echo, 0},
        {"Rig-abc-Board1\r\n", echo, std::nullopt},
        {"Rig-abc-Board1\r\nBoard1\r\n", echo, 0},
        {"BBoard1\r\n", echo, std::nullopt},
        {longNoise + "\nBoard1\r\n", echo, 0},
        {longNoise + "Board1\r\n", echo, std::nullopt},
        {"B1\r\n", emptyName, std::nullopt},  // an empty name is no wildcard
        {"B1\r\n\r\n", emptyName, 0},
    };
    for (const Case& c : cases) {
        const Bytes stream = bytes(c.stream);
        for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
            ReplyStream seen;
            const std::span<const std::uint8_t> all(stream);
            std::optional<std::size_t> found = takeReplyBytes(seen, all.subspan(0, cut), c.wanted);
            if (!found) {
                found = takeReplyBytes(seen, all.subspan(cut), c.wanted);
            }
            ASSERT_EQ(found, c.found) << quotedForTest(c.stream) << " cut at " << cut;
        }
        ReplyStream seen;
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < stream.size() && !found; ++i) {
            found = takeReplyBytes(seen, std::span(&stream[i], 1), c.wanted);
        }
        EXPECT_EQ(found, c.found) << quotedForTest(c.stream) << " byte by byte";
    }
}

// A read asks for no more than could complete a reply, so it never waits
// for bytes past one that came.
TEST(ReplyLines, AskForTheFewestBytesThatCouldCompleteAReply) {
    const std::vector<Bytes> status{bytes("OK\r\n"), bytes("NO\r\n")};
    const std::vector<Bytes> echo{bytes("Board1\r\n")};
    struct Case {
        std::string seen;
        const std::vector<Bytes>& wanted;
        std::size_t ask;
    };
    const Case cases[] = {
        {"", status, 4},       {"O", status, 3},     {"\nOK", status, 2}, {"OK\r", status, 1},
        {"N", status, 3},      {"x", status, 5},     {"\n", status, 4},   {"boot\r\n", status, 4},
        {"NOK", status, 5},    {"OK\r\r", status, 5}, {"", echo, 8},       {"Rig", echo, 9},
        {"Rig\r\nBoa", echo, 5},
    };
    for (const Case& c : cases) {
        ReplyStream seen;
        ASSERT_FALSE(takeReplyBytes(seen, bytes(c.seen), c.wanted));
        EXPECT_EQ(bytesToCompleteReply(seen, c.wanted), c.ask) << quotedForTest(c.seen);
    }

    // Only the tail that can still take part in a match is kept.
    ReplyStream flooded;
    EXPECT_FALSE(takeReplyBytes(flooded, Bytes(100000, 'x'), echo));
    EXPECT_LE(flooded.tail.size(), 2 * (echo[0].size() + 1));
    EXPECT_EQ(takeReplyBytes(flooded, bytes("\nBoard1\r\n"), echo), 0u);
}

// A reply that arrives whole is taken at once, without a pause or a window
// waited out, noise lines before it included.
TEST(StatusReplies, AWholeReplyIsTakenAtOnce) {
    for (const auto& [arriving, pauses] : std::vector<std::pair<std::string, int>>{
             {"OK\r\n", 0}, {"NO\r\n", 0}, {"\nOK\r\n", 0}, {"hello\r\nOK\r\n", 0}}) {
        FakeLine line;
        int slept = 0;
        line.onSleep = [&](double) { ++slept; };
        line.incoming.assign(arriving.begin(), arriving.end());
        const double start = line.now;
        judgmentRecvStatus(line.port(), line.clock());
        EXPECT_EQ(slept, pauses) << quotedForTest(arriving);
        EXPECT_LT(line.now - start, 0.1) << quotedForTest(arriving);
        EXPECT_TRUE(line.incoming.empty()) << quotedForTest(arriving);
    }
}

// Found by fuzzing: a board that logs a few hundred bytes just before its
// answer, late in the wait. Reads of a few bytes each, with a pause after
// every one, took seconds to get through the chatter, and the deadline
// passed with the answer already on the line.
TEST(StatusReplies, ChatterBeforeAnAnswerInTimeDoesNotRunTheWaitOut) {
    std::string chatter;
    for (int i = 0; i < 40; ++i) chatter += "dbg: erase 0x" + std::to_string(4096 * i) + "\r\n";
    for (const auto& [answer, accepted] : std::vector<std::pair<std::string, bool>>{{"OK\r\n", true},
                                                                                    {"NO\r\n", false}}) {
        FakeLine line;
        int reads = 0;
        Port port = line.port();
        const auto read = port.read;
        port.read = [&](std::size_t n) {
            // Seven quiet windows, then the chatter and the answer at once.
            if (++reads == 8) line.incoming.assign(chatter.begin(), chatter.end());
            if (reads == 8) line.incoming.insert(line.incoming.end(), answer.begin(), answer.end());
            return read(n);
        };
        const double start = line.now;
        EXPECT_EQ(judgmentRecvStatus(port, line.clock()), accepted) << answer;
        EXPECT_LT(line.now - start, 7.5) << answer;
        EXPECT_TRUE(line.incoming.empty()) << answer;
    }
}

TEST(WaitBoardEcho, TakesOnlyTheExactNameWithCrLf) {
    struct Case {
        std::string arriving;
        bool accepted;
        std::string expected = "Board1\r\n";
    };
    const Case cases[] = {
        {"Board1\r\n", true},
        {"board1\r\n", false},
        {"Board1", false},
        {"Board1\n", false},
        {"Board2\r\n", false},
        {"Pl\xC3\xA4tine\r\n", true, "Pl\xC3\xA4tine\r\n"},
        // Noise lines in the same burst as the echo.
        {"boot v1.2 ready\r\nBoard1\r\n", true},
        {"\nBoard1\r\n", true},
        {"Rig-abc-Board1\r\n", false},
        {"Rig-abc-Board1\r\nBoard1\r\n", true},
    };
    for (const Case& c : cases) {
        FakeLine line;
        line.incoming.assign(c.arriving.begin(), c.arriving.end());
        const Bytes expected = bytes(c.expected);
        if (c.accepted) {
            EXPECT_NO_THROW(waitBoardEcho(line.port(), line.clock(), expected)) << c.arriving;
        } else {
            EXPECT_THROW(waitBoardEcho(line.port(), line.clock(), expected), ReplyTimeout) << c.arriving;
        }
    }
}

// The echo must stand on a line of its own: bytes dropped before it must end
// with LF. Each string is what one read returns.
TEST(WaitBoardEcho, TakesTheEchoOnlyAsALineOfItsOwn) {
    struct Case {
        std::vector<std::string> reads;
        std::string expected;
        bool accepted;
    };
    const Case cases[] = {
        {{"Board1\r\n"}, "Board1\r\n", true},
        {{"", "", "Board1\r\n"}, "Board1\r\n", true},                    // empty windows drop nothing
        {{"boot...\r", "\n", "Board1\r\n"}, "Board1\r\n", true},        // a noise line first
        {{"Rig-abc-", "Board1\r\n"}, "Board1\r\n", false},               // the tail of another name
        {{"B1", "\r\n"}, "\r\n", false},                                  // an empty name is no wildcard
        {{"\r\n"}, "\r\n", true},
        {{"Rig-abc-", "Board1\r\n", "Board1\r\n"}, "Board1\r\n", true}, // the next whole line counts
    };
    for (const Case& c : cases) {
        FakeLine line;
        std::size_t next = 0;
        const Port scripted{
            [](const Bytes&) {},
            [&](std::size_t n) {
                line.now += 1.0;
                const std::string got = next < c.reads.size() ? c.reads[next++] : "";
                EXPECT_LE(got.size(), n);
                return bytes(got);
            },
        };
        const std::string what = c.reads.front() + "|" + c.reads.back();
        if (c.accepted) {
            EXPECT_NO_THROW(waitBoardEcho(scripted, line.clock(), bytes(c.expected))) << what;
        } else {
            EXPECT_THROW(waitBoardEcho(scripted, line.clock(), bytes(c.expected)), ReplyTimeout) << what;
        }
    }
}

TEST(WaitBoardEcho, AcceptsAnEchoFromAReadThatBeganWithinTheDeadline) {
    FakeLine line;
    const Bytes echo = bytes("Board1\r\n");
    int reads = 0;
    const Port silentFor8s{
        [](const Bytes&) {},
        [&](std::size_t) {
            // Eight empty windows, then the echo in the read that starts at 8 s.
            if (++reads <= 8) {
                line.now += 1.0;
                return Bytes{};
            }
            return echo;
        },
    };
    const Clock noPause{[&] { return line.now; }, [](double) {}};
    EXPECT_NO_THROW(waitBoardEcho(silentFor8s, noPause, echo));
    EXPECT_EQ(reads, 9);
}

TEST(SendConfirmed, ResendsTheIdenticalFrameUntilAccepted) {
    FakeLine line;
    line.respond = [](const Bytes&, std::size_t index) { return bytes(index < 3 ? "NO\r\n" : "OK\r\n"); };
    const Bytes frame = packet(bytes("abc"), 3, 9);
    sendConfirmed(line.port(), line.clock(), frame);
    EXPECT_EQ(line.writes, std::vector<Bytes>(4, frame));
}

// A board that repeats its OK: the copy that waits when the next frame goes
// out is no answer to it, so a refusal of that frame still makes it go again.
TEST(SendConfirmed, InputThatCameBeforeTheFrameIsNoAnswer) {
    FakeLine line;
    line.respond = [](const Bytes&, std::size_t index) {
        return bytes(index == 0 ? "OK\r\nOK\r\n" : index == 1 ? "NO\r\n" : "OK\r\n");
    };
    const Bytes first = packet(bytes("abc"), 3, 4);
    const Bytes second = packet(bytes("def"), 3, 5);
    sendConfirmed(line.port(), line.clock(), first);
    sendConfirmed(line.port(), line.clock(), second);
    EXPECT_EQ(line.writes, (std::vector<Bytes>{first, second, second}));
    EXPECT_EQ(line.discards, 3);  // before every write, resends included

    // A port without a way to drop its input is written to as it is.
    Port plain = line.port();
    plain.discard = nullptr;
    line.respond = [](const Bytes&, std::size_t) { return bytes("OK\r\n"); };
    EXPECT_NO_THROW(sendConfirmed(plain, line.clock(), first));
}

// A board that erases its flash refuses for a while and then takes the
// frame; one that refuses every copy for more than a minute fails the upload.
TEST(SendConfirmed, RefusalsWithoutPauseFailAfterTheBound) {
    struct Case {
        double refusingFor;  // seconds from the first write
        bool fails;
    };
    for (const Case& c : {Case{20.0, false}, Case{59.0, false}, Case{1e9, true}}) {
        FakeLine line;
        line.readCost = 0.36;  // a whole data frame at 115200 baud and its answer
        const double start = line.now;
        line.respond = [&](const Bytes&, std::size_t) {
            return bytes(line.now - start < c.refusingFor ? "NO\r\n" : "OK\r\n");
        };
        const Bytes frame = packet(bytes("abc"), 3, 9);
        if (!c.fails) {
            EXPECT_NO_THROW(sendConfirmed(line.port(), line.clock(), frame)) << c.refusingFor;
            continue;
        }
        try {
            sendConfirmed(line.port(), line.clock(), frame);
            FAIL() << "no failure";
        } catch (const RefusedTooLong& error) {
            EXPECT_EQ(static_cast<std::size_t>(error.refusals), line.writes.size());
            EXPECT_GT(error.seconds, refusalBound);
            EXPECT_LT(error.seconds, refusalBound + 0.5);
            EXPECT_NEAR(line.now - start, error.seconds, 1e-9);
            EXPECT_STREQ(error.what(), "the board kept refusing the frame for more than 60 s");
        }
    }
}

TEST(SendConfirmed, EachRefusalRestartsTheDeadline) {
    FakeLine line;
    line.readCost = 7.5;  // every reply comes late, but within its own wait
    line.respond = [](const Bytes&, std::size_t index) { return bytes(index < 4 ? "NO\r\n" : "OK\r\n"); };
    EXPECT_NO_THROW(sendConfirmed(line.port(), line.clock(), packet({}, 0, 3)));
    EXPECT_EQ(line.writes.size(), 5u);
}

TEST(SendConfirmed, HandsPortFailuresOnUnchanged) {
    FakeLine line;
    Port broken = line.port();
    broken.read = [](std::size_t) -> Bytes { throw PortError("/dev/ttyUSB0: device is gone"); };
    try {
        sendConfirmed(broken, line.clock(), packet({}, 0, 3));
        FAIL() << "no failure";
    } catch (const PortError& error) {
        EXPECT_STREQ(error.what(), "/dev/ttyUSB0: device is gone");
    }
}

}  // namespace
}  // namespace boardflash
