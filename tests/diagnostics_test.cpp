// What -v and --trace put into words: escaped bytes, the error and hint lines
// of a failure, the success line and the trace of a port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/diagnostics.h"
#include "fake_line.h"
#include "protocol/bytes_text.h"
#include "protocol/frame.h"
#include "protocol/port_trace.h"
#include "protocol/replies.h"

namespace boardflash {
namespace {

using testing::bytes;
using testing::FakeLine;

TEST(BytesText, EscapesWhatIsNotPrintable) {
    struct Case {
        std::string raw;
        std::string shown;
    };
    const Case cases[] = {
        {"ok\r\n", R"("ok\r\n")"},
        {"", R"("")"},
        {std::string("\x00\x7F\xFF\x1B", 4), R"("\x00\x7F\xFF\x1B")"},
        {"say \"hi\"\\\t", R"("say \"hi\"\\\t")"},
        {"Pl\xC3\xA4tine", R"("Pl\xC3\xA4tine")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quoted(bytes(c.raw)), c.shown);
    }
    EXPECT_EQ(hex(Bytes{0x55, 0xAA, 0x10, 0x00, 0x06}), "55 AA 10 00 06");
    EXPECT_EQ(hex(Bytes{}), "");
}

Failure timeout(const std::string& step, const std::string& received) {
    Failure failure;
    failure.step = step;
    failure.reason = "no OK or NO reply from the board within 8 s";
    failure.timedOut = true;
    failure.received = bytes(received);
    return failure;
}

// What the user reads: the error line, then the hints.
std::string shown(const Failure& failure) {
    return renderFailure(failureWords(failure), linePrefix);
}

// The error line alone.
std::string errorOf(const Failure& failure) {
    return renderFailure({failureCause(failure), {}}, linePrefix);
}

TEST(RenderFailure, SaysTheStepWhatCameAndWhatToCheck) {
    Failure wrongEcho = timeout("the identify frame", "Board2\r\n");
    wrongEcho.reason = "no board echo from the board within 8 s";
    wrongEcho.expected = bytes("Board1\r\n");
    EXPECT_EQ(shown(wrongEcho),
              "boardflash: error: the identify frame: another board answered, \"Board2\\r\\n\"; expected "
              "\"Board1\\r\\n\"\n"
              "boardflash: hint: the board calls itself \"Board2\": give --board exactly as the board spells it "
              "(case and all)\n");

    // Another board's line follows what came before it; a long expected name
    // is cut as received bytes are.
    Failure afterNoise = wrongEcho;
    afterNoise.received = bytes("\x01\x02\r\nBoard2\r\n");
    afterNoise.expected = bytes(std::string(10000, 'B') + "\r\n");
    EXPECT_EQ(errorOf(afterNoise),
              "boardflash: error: the identify frame: another board answered, \"Board2\\r\\n\"; expected (first 64 "
              "bytes) \"" + std::string(64, 'B') + "\", received \"\\x01\\x02\\r\\nBoard2\\r\\n\"\n");

    Failure noEcho = wrongEcho;
    noEcho.received.clear();
    EXPECT_NE(shown(noEcho).find("expected \"Board1\\r\\n\", nothing came\nboardflash: hint: no echo: "),
              std::string::npos)
        << shown(noEcho);

    Failure noise = wrongEcho;
    noise.received = Bytes{0xF0, 0x0F, 0x80};
    EXPECT_NE(shown(noise).find("received \"\\xF0\\x0F\\x80\"\nboardflash: hint: bytes that make no sense usually mean "
                                "a wrong speed"),
              std::string::npos)
        << shown(noise);

    EXPECT_EQ(shown(timeout("data frame 3 of 3 (type 6, image bytes 8192 to 9999)", "")),
              "boardflash: error: data frame 3 of 3 (type 6, image bytes 8192 to 9999): no OK or NO reply from the "
              "board within 8 s; nothing came\n"
              "boardflash: hint: no reply: check that the board is still connected and in its loader, and that "
              "--baud is the loader's speed\n");

    Failure refused = timeout("the size frame", std::string(64, 'x'));
    refused.receivedCut = true;
    refused.refusals = 2;
    EXPECT_EQ(errorOf(refused), "boardflash: error: the size frame: no OK or NO reply from the board within "
                                          "8 s; received (last 64 bytes) \"" +
                                              std::string(64, 'x') +
                                              "\"; the board refused the frame 2 times before\n");
}

TEST(RenderFailure, EndlessRefusalsSayHowManyOverHowLongAndWhatToCheck) {
    const Failure refused = failureOf(std::make_exception_ptr(RefusedTooLong(1837, 60.04)));
    EXPECT_FALSE(refused.timedOut);
    Failure located = refused;
    located.step = "data frame 2 of 3 (type 5, image bytes 4096 to 8191)";
    EXPECT_EQ(shown(located),
              "boardflash: error: data frame 2 of 3 (type 5, image bytes 4096 to 8191): the board kept refusing the "
              "frame for more than 60 s; refused 1837 times in 60.0 s\n"
              "boardflash: hint: a board that refuses every copy of a frame receives it damaged: try a lower --baud "
              "(and the loader's speed to match), a shorter or shielded cable, and check the wiring and ground "
              "between adapter and board\n");
}

// While the echo is awaited, only a whole line of text is a board's name;
// anything else is taken for a wrong speed.
TEST(RenderFailure, OnlyAWholeLineOfTextNamesTheBoardThatAnswered) {
    const std::string callsItself = "the board calls itself ";
    const std::string noSense = "bytes that make no sense usually mean a wrong speed";
    struct Case {
        std::string received;
        bool cut;
        std::string hint;  // how the hint begins
    };
    const Case cases[] = {
        {"Board2\r\n", false, callsItself + "\"Board2\""},
        {"\r\nBoard2\r\n", false, callsItself + "\"Board2\""},
        {"\x80\x81\nBoard2\r\n", true, callsItself + "\"Board2\""},
        {"\r\n", false, noSense},                                 // a bare line end names nobody
        {std::string(62, 'L') + "\r\n", true, noSense},           // the end of a line longer than was kept
        {"Board2\n", false, noSense},                              // no CR
        {"Boa\x01rd2\r\n", false, noSense},                       // not text
        {"Board2", false, noSense},                                 // no line end yet
    };
    for (const Case& c : cases) {
        Failure failure = timeout("the identify frame", c.received);
        failure.reason = "no board echo from the board within 8 s";
        failure.expected = bytes("Board1\r\n");
        failure.receivedCut = c.cut;
        const std::vector<Note> hints = failureWords(failure).hints;
        ASSERT_EQ(hints.size(), 1u) << quoted(bytes(c.received));
        EXPECT_TRUE(hints[0].text.starts_with(c.hint)) << quoted(bytes(c.received)) << ": " << hints[0].text;
        const bool named = c.hint.starts_with(callsItself);
        EXPECT_EQ(failureCause(failure).find("another board answered, ") != std::string::npos, named)
            << failureCause(failure);
    }
}

// A server of the other form than the port name, or one that turns the client
// away, is named as such rather than taken for a board's fault.
TEST(RenderFailure, ServersOfTheOtherFormAndServersThatTurnTheClientAway) {
    const auto hintsOf = [](const Failure& failure) {
        std::string text;
        for (const Note& note : failureWords(failure).hints) {
            text += note.text + "\n";
        }
        return text;
    };
    // socket:// at a telnet accepter: its negotiation came before the echo.
    Failure telnetFirst = timeout("the identify frame", "\xFF\xFB\x03\xFF\xFB\x01" "Board1\r\n");
    telnetFirst.expected = bytes("Board1\r\n");
    telnetFirst.telnetAtStart = true;
    telnetFirst.port = "Socket://rack7:2000";
    EXPECT_NE(hintsOf(telnetFirst).find("--port rfc2217://HOST:PORT"), std::string::npos) << hintsOf(telnetFirst);
    EXPECT_EQ(hintsOf(telnetFirst).find("wrong speed"), std::string::npos) << hintsOf(telnetFirst);
    telnetFirst.port = "/dev/ttyUSB0";  // a local port: no server to blame
    EXPECT_NE(hintsOf(telnetFirst).find("wrong speed"), std::string::npos) << hintsOf(telnetFirst);

    // rfc2217:// at a raw accepter: no telnet answer at all.
    Failure rawServer;
    rawServer.step = "opening the port";
    rawServer.reason = "the server did not agree to the com port option within 5 s";
    rawServer.fault = PortFault::notTelnet;
    rawServer.port = "rfc2217://rack7:2001";
    EXPECT_NE(hintsOf(rawServer).find("--port socket://HOST:PORT"), std::string::npos) << hintsOf(rawServer);
    EXPECT_NE(hintsOf(rawServer).find("telnet(rfc2217),tcp,PORT"), std::string::npos) << hintsOf(rawServer);

    // A connection dropped before the board said anything: another client
    // holds the port. Dropped later: the board's side went away, no such hint.
    Failure dropped;
    dropped.step = "the identify frame";
    dropped.reason = "the connection is gone, read failed: Connection reset by peer";
    dropped.fault = PortFault::connectionLost;
    dropped.port = "socket://rack7:2001";
    dropped.received = bytes("Port already in ");  // what ser2net says before it resets the connection
    EXPECT_NE(hintsOf(dropped).find("another client holds the remote port"), std::string::npos) << hintsOf(dropped);
    EXPECT_NE(hintsOf(dropped).find("kickolduser: true"), std::string::npos) << hintsOf(dropped);
    dropped.step = "data frame 2 of 3 (type 5, image bytes 4096 to 8191)";
    EXPECT_EQ(hintsOf(dropped), "");
}

TEST(RenderFailure, PortSpeedAndEarlyFailures) {
    Failure speed;
    speed.step = "opening the port";
    speed.reason = "speed is not a decimal number: 115k";
    speed.fault = PortFault::badSpeed;
    EXPECT_EQ(shown(speed),
              "boardflash: error: opening the port: speed is not a decimal number: 115k\n"
              "boardflash: hint: give --baud as a whole number of baud, such as 115200\n");

    // Before the transfer there is no step; an interruption says which signal.
    const Failure early = failureOf(std::make_exception_ptr(std::invalid_argument("no board name given (--board)")));
    EXPECT_EQ(shown(early), "boardflash: error: no board name given (--board)\n");
    const Failure interrupted = failureOf(std::make_exception_ptr(Interrupted("terminated")));
    EXPECT_EQ(shown(interrupted), "boardflash: error: terminated\n");

    // A port error keeps its kind and port for the hints.
    const Failure busy = failureOf(std::make_exception_ptr(
        PortError("/dev/ttyUSB0 is in use by another program", PortFault::inUse, "/dev/ttyUSB0")));
    EXPECT_EQ(busy.fault, PortFault::inUse);
    EXPECT_EQ(busy.port, "/dev/ttyUSB0");
    EXPECT_FALSE(busy.timedOut);
}

TEST(RenderFigures, OneLineWithRateAndTheImagesFingerprint) {
    EXPECT_EQ(renderFigures(UploadFigures{10000, 3, 1, 0.5}),
              "boardflash: done: 10000 bytes in 3 data frames, 1 frame resent, 0.50 s, 20000 bytes/s\n");
    EXPECT_EQ(renderFigures(UploadFigures{1, 1, 0, 0.25}),
              "boardflash: done: 1 byte in 1 data frame, 0 frames resent, 0.25 s, 4 bytes/s\n");
    const std::string sha = "e4ee97ec252749d2096447e849628d0d7734f51700416eefbb33574bf0b3ee75";
    EXPECT_EQ(renderFigures(UploadFigures{10000, 3, 0, 0.5, sha}),
              "boardflash: done: 10000 bytes in 3 data frames, 0 frames resent, 0.50 s, 20000 bytes/s, SHA-256 " +
                  sha + "\n");
}

TEST(TracedPort, TellsEveryWriteAndReadAndPassesTheBytesOn) {
    FakeLine line;
    line.respond = [](const Bytes& frame, std::size_t) {
        return frame.size() > 4 && frame[4] == 0 ? bytes("OK\r\n") : Bytes{};
    };
    std::vector<std::string> lines;
    const Port port = tracedPort(line.port(), line.clock(), [&](const std::string& text) { lines.push_back(text); });

    const Bytes identify = packet(bytes("Board"), 5, 0);
    port.write(identify);
    EXPECT_EQ(port.read(4), bytes("OK\r\n"));
    EXPECT_EQ(port.read(4), Bytes{});  // the window closes on nothing: one fake second
    Bytes data(4096, 0x11);
    port.write(packet(data, data.size(), 6));
    port.write(Bytes{0x01});
    EXPECT_EQ(line.writes.front(), identify);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "0.0 ms: sent 55 AA 00 05 00 ... (11 bytes, check 5A)",
                         "0.0 ms: read \"OK\\r\\n\"",
                         "1000.0 ms: read nothing within the window",
                         "1000.0 ms: sent 55 AA 10 00 06 ... (4102 bytes, check 06)",
                         "1000.0 ms: sent 01 (1 bytes, check 01)",
                     }));
}

}  // namespace
}  // namespace boardflash
