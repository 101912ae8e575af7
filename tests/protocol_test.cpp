#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_line.h"
#include "protocol/frame.h"
#include "protocol/replies.h"

namespace boardflash {
namespace {

using testing::bytes;
using testing::FakeLine;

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
                      ReplyCase{"stray_byte_shifts_the_reply", "xOK\r\n", -1},
                      ReplyCase{"noise_in_its_own_read_then_ok", "zzzzOK\r\n", 1},
                      ReplyCase{"nothing", "", -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WaitBoardEcho, TakesOnlyTheExactNameWithCrLf) {
    struct Case {
        std::string arriving;
        bool accepted;
    };
    const Case cases[] = {
        {"Board1\r\n", true},
        {"board1\r\n", false},
        {"Board1", false},
        {"Board1\n", false},
        {"Board2\r\n", false},
        {"Pl\xC3\xA4tine\r\n", true},
    };
    for (const Case& c : cases) {
        FakeLine line;
        line.incoming.assign(c.arriving.begin(), c.arriving.end());
        const Bytes expected = c.accepted ? bytes(c.arriving) : bytes("Board1\r\n");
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
