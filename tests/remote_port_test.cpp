// The telnet codec, the com port negotiation and the remote ports, on a
// scripted server with a fake clock: no sockets, no waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "fake_line.h"
#include "net/remote_name.h"
#include "net/remote_port.h"
#include "net/rfc2217.h"
#include "net/telnet.h"
#include "os/bounded_call.h"
#include "protocol/replies.h"

namespace boardflash {
namespace {

using namespace telnet;
using testing::bytes;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Data, a doubled 0xFF, option commands, a two-byte command, subnegotiations
// with a doubled 0xFF inside, one that a server ended without SE, and a
// command at the very end.
const Bytes sample = bytes("ab") + Bytes{iac, iac} + bytes("c") + Bytes{iac, will, optEcho} +
                     Bytes{iac, sb, optComPort, 107, iac, iac, 0x00, iac, se} + bytes("\r\n") +
                     Bytes{iac, 241} + Bytes{0xFE, iac, sb, optComPort, 7, 0x30} + Bytes{iac, doo, optBinary} +
                     bytes("d") + Bytes{iac, dont, optComPort};
const Bytes sampleData = bytes("ab") + Bytes{0xFF} + bytes("c\r\n") + Bytes{0xFE} + bytes("d");
const std::vector<Command> sampleCommands = {
    {will, optEcho, {}},  {sb, optComPort, {107, 0xFF, 0x00}}, {sb, optComPort, {7, 0x30}},
    {doo, optBinary, {}}, {dont, optComPort, {}},
};

TEST(TelnetDecode, SameResultWhereverTheReadsEnd) {
    // Every way of cutting the stream into up to three reads, so that every
    // command and subnegotiation is cut at every place.
    for (std::size_t i = 0; i <= sample.size(); ++i) {
        for (std::size_t j = i; j <= sample.size(); ++j) {
            Decoder decoder;
            Bytes data;
            std::vector<Command> commands;
            const std::span<const std::uint8_t> all(sample);
            decode(decoder, all.subspan(0, i), data, commands);
            decode(decoder, all.subspan(i, j - i), data, commands);
            decode(decoder, all.subspan(j), data, commands);
            ASSERT_EQ(data, sampleData) << "cut at " << i << " and " << j;
            ASSERT_EQ(commands, sampleCommands) << "cut at " << i << " and " << j;
            ASSERT_EQ(decoder.state, Decoder::State::data);
        }
    }
}

TEST(TelnetEncode, EveryByteValueSurvivesTheRoundTrip) {
    Bytes all;
    for (int v = 0; v < 256; ++v) {
        all.push_back(static_cast<std::uint8_t>(v));
    }
    const Bytes data = all + Bytes(1000, 0xFF) + all;
    const Bytes wire = escape(data);
    EXPECT_EQ(wire.size(), data.size() + 1002);
    EXPECT_EQ(escape(Bytes{1, 0xFF, 0xFF, 2}), (Bytes{1, 0xFF, 0xFF, 0xFF, 0xFF, 2}));

    Decoder decoder;
    Bytes back;
    std::vector<Command> commands;
    decode(decoder, wire, back, commands);
    EXPECT_EQ(back, data);
    EXPECT_TRUE(commands.empty());

    // A speed whose bytes hold 0xFF is escaped inside the subnegotiation.
    const Bytes request = rfc2217::request(rfc2217::portSettings(0x0001FFFF)[0]);
    EXPECT_EQ(request, (Bytes{iac, sb, optComPort, 1, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, iac, se}));
    decode(decoder, request, back, commands);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].payload, (Bytes{1, 0x00, 0x01, 0xFF, 0xFF}));
}

TEST(TelnetOptions, AgreesToWhatItWantsRefusesTheRestAndNeverLoops) {
    Options options;
    EXPECT_EQ(openingRequests(options), command(will, optBinary) + command(will, optSuppressGoAhead) +
                                            command(will, optComPort) + command(doo, optBinary) +
                                            command(doo, optSuppressGoAhead));
    struct Case {
        Command request;
        Bytes reply;
    };
    const Case cases[] = {
        // What a server sends on connecting: acknowledgements need no answer,
        // echo is refused.
        {{will, optSuppressGoAhead, {}}, {}},
        {{doo, optSuppressGoAhead, {}}, {}},
        {{will, optEcho, {}}, command(dont, optEcho)},
        {{dont, optEcho, {}}, {}},
        {{doo, optBinary, {}}, {}},
        {{will, optBinary, {}}, {}},
        {{doo, optComPort, {}}, {}},
        // The com port option is this end's to offer, not the server's.
        {{will, optComPort, {}}, command(dont, optComPort)},
        {{will, optComPort, {}}, {}},
        // Options nobody asked for are refused.
        {{doo, 24, {}}, command(wont, 24)},
        {{will, 5, {}}, command(dont, 5)},
        // Asked again: the server already knows, and a flood of requests
        // gets no flood of answers.
        {{doo, 24, {}}, {}},
        {{will, 5, {}}, {}},
        // Switched off and on again: each change answered once.
        {{dont, optBinary, {}}, command(wont, optBinary)},
        {{dont, optBinary, {}}, {}},
        {{doo, optBinary, {}}, command(will, optBinary)},
        {{wont, optSuppressGoAhead, {}}, command(dont, optSuppressGoAhead)},
        {{wont, optSuppressGoAhead, {}}, {}},
        {{will, optSuppressGoAhead, {}}, command(doo, optSuppressGoAhead)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(answer(options, c.request), c.reply)
            << int(c.request.verb) << " " << int(c.request.option);
    }
}

// A server that asks first and repeats itself: the first request is agreed
// to, the repeats get no answer, or the two ends would negotiate forever.
TEST(TelnetOptions, ARepeatedRequestAfterAgreementGetsNoSecondAnswer) {
    Options options;  // nothing asked by this end yet
    const Command doBinary{0xFD, 0x00, {}};
    const Command willSuppressGoAhead{0xFB, 0x03, {}};
    EXPECT_EQ(answer(options, doBinary), (Bytes{0xFF, 0xFB, 0x00}));  // WILL BINARY
    EXPECT_EQ(answer(options, doBinary), Bytes{});
    EXPECT_EQ(answer(options, willSuppressGoAhead), (Bytes{0xFF, 0xFD, 0x03}));  // DO SUPPRESS-GO-AHEAD
    EXPECT_EQ(answer(options, willSuppressGoAhead), Bytes{});
    EXPECT_EQ(answer(options, doBinary), Bytes{});
}

// A server on the other end of a Stream: what it sends comes in the given
// pieces, and time moves only when the port waits for something that does
// not come.
struct FakeServer {
    double now = 50.0;
    double delay = 0;  // seconds each piece takes to arrive
    std::deque<Bytes> pieces;
    Bytes received;  // everything the port sent, as on the wire
    std::function<void(FakeServer&, const Command&)> onCommand;
    Decoder decoder;
    // Once the pieces are gone: sent again and again, each at once whatever
    // the deadline, as a socket that always has bytes waiting hands them
    // over; each costs a millisecond.
    Bytes flood;
    long floodPieces = 0;

    Stream stream() {
        return Stream{
            [this](const Bytes& sent, double) {
                received.insert(received.end(), sent.begin(), sent.end());
                Bytes ignored;
                std::vector<Command> commands;
                decode(decoder, sent, ignored, commands);
                for (const Command& c : commands) {
                    if (onCommand) {
                        onCommand(*this, c);
                    }
                }
            },
            [this](double deadline) {
                if (pieces.empty() && !flood.empty()) {
                    if (++floodPieces > 200000) {
                        throw std::runtime_error("the port kept taking in the flood past every bound");
                    }
                    now += 0.001;
                    return flood;
                }
                if (pieces.empty() || (delay > 0 && now + delay > deadline)) {
                    now = std::max(now, deadline);
                    return Bytes{};
                }
                now += delay;
                Bytes piece = pieces.front();
                pieces.pop_front();
                return piece;
            },
        };
    }
    std::function<double()> clock() {
        return [this] { return now; };
    }
};

const Bytes greeting = command(will, optSuppressGoAhead) + command(doo, optSuppressGoAhead) +
                       command(will, optEcho) + command(dont, optEcho) + command(doo, optBinary) +
                       command(will, optBinary) + command(doo, optComPort) + bytes("banner\r\n");

// Acknowledges every com port request with the value asked for.
void acknowledgeAll(FakeServer& server, const Command& c) {
    if (c.verb == sb && c.option == optComPort && !c.payload.empty()) {
        Bytes ack = c.payload;
        ack[0] = static_cast<std::uint8_t>(ack[0] + rfc2217::serverOffset);
        server.pieces.push_back(subnegotiation(optComPort, ack));
    }
}

// Acknowledges every com port request, the answers to one send in one piece,
// as ser2net does.
void acknowledgeTogether(FakeServer& server, const Command& c) {
    const bool first = server.pieces.empty();
    acknowledgeAll(server, c);
    if (!first && server.pieces.size() > 1) {
        Bytes last = server.pieces.back();
        server.pieces.pop_back();
        server.pieces.back().insert(server.pieces.back().end(), last.begin(), last.end());
    }
}

TEST(Rfc2217Port, SetsThePortDropsTheBannerAndCarriesEveryByte) {
    FakeServer server;
    // The greeting cut inside a command, the banner trailing after it.
    server.pieces = {Bytes(greeting.begin(), greeting.begin() + 10), Bytes(greeting.begin() + 10, greeting.end())};
    server.onCommand = acknowledgeAll;
    const Port port = rfc2217Port(server.stream(), server.clock(), 57600);
    EXPECT_EQ(server.now, 50.0);

    // Only the refusal of echo answers the greeting; then the five settings, then the purge.
    Options asked;
    const Bytes expected = openingRequests(asked) + command(dont, optEcho) +
                           Bytes{iac, sb, optComPort, 1, 0x00, 0x00, 0xE1, 0x00, iac, se} +
                           Bytes{iac, sb, optComPort, 2, 8, iac, se} + Bytes{iac, sb, optComPort, 3, 1, iac, se} +
                           Bytes{iac, sb, optComPort, 4, 1, iac, se} + Bytes{iac, sb, optComPort, 5, 1, iac, se} +
                           Bytes{iac, sb, optComPort, 12, 3, iac, se};
    EXPECT_EQ(server.received, expected);

    // The board's replies, with a modem-state notice and a doubled 0xFF cut across pieces.
    server.pieces = {bytes("O"), Bytes{'K', iac}, Bytes{sb, optComPort, 107, 0x30, iac}, Bytes{se, '\r'},
                     Bytes{'\n', iac}, Bytes{iac, '!'}};
    EXPECT_EQ(port.read(4), bytes("OK\r\n"));
    EXPECT_EQ(port.read(4), (Bytes{0xFF, '!'}));  // a short read waits out the window
    EXPECT_EQ(server.now, 51.0);

    server.received.clear();
    port.write(Bytes{0x55, 0xFF, 0x00, 0xFF});
    EXPECT_EQ(server.received, (Bytes{0x55, 0xFF, 0xFF, 0x00, 0xFF, 0xFF}));
}

TEST(Rfc2217Port, ServersThatDoNotSetThePortFailTheOpening) {
    struct Case {
        const char* name;
        std::function<void(FakeServer&, const Command&)> onCommand;
        std::deque<Bytes> pieces;
        double seconds;  // until the failure
        std::string message = {};  // what the user reads, where the test pins it
    };
    const Case cases[] = {
        {"never negotiates", nullptr, {}, negotiationBound},
        {"sends only a banner", nullptr, {bytes("login: ")}, negotiationBound},
        {"refuses the com port option", nullptr, {command(dont, optComPort)}, 0},
        {"does not acknowledge the settings", nullptr, {command(doo, optComPort)}, negotiationBound},
        {"sets another speed",
         [](FakeServer& server, const Command& c) {
             if (c.verb == sb && !c.payload.empty() && c.payload[0] == rfc2217::setBaudrate) {
                 server.pieces.push_back(subnegotiation(optComPort, Bytes{101, 0x00, 0x00, 0x25, 0x80}));
             }
         },
         {command(doo, optComPort)},
         0,
         "the server set its port's speed to 9600 instead of 57600"},
    };
    for (const Case& c : cases) {
        FakeServer server;
        server.pieces = c.pieces;
        server.onCommand = c.onCommand;
        try {
            rfc2217Port(server.stream(), server.clock(), 57600);
            ADD_FAILURE() << c.name << ": the opening succeeded";
        } catch (const PortError& error) {
            if (!c.message.empty()) {
                EXPECT_EQ(error.what(), c.message) << c.name;
            }
        }
        EXPECT_EQ(server.now, 50.0 + c.seconds) << c.name;
    }
}

// ign_set_control: the flow control setting is sent all the same, but its
// answer is neither waited for nor checked. timeout: each answer has the
// bound on its own, in place of one bound for the whole negotiation.
TEST(Rfc2217Port, OptionsOfTheNegotiation) {
    // A server that never answers the control-line setting, or answers it
    // with another value (the state of another line, say).
    const auto answersControlWith = [](std::optional<std::uint8_t> value) {
        return [value](FakeServer& server, const Command& c) {
            if (c.verb == sb && !c.payload.empty() && c.payload[0] == rfc2217::setControl) {
                if (value) {
                    server.pieces.push_back(subnegotiation(optComPort, Bytes{105, *value}));
                }
                return;
            }
            acknowledgeAll(server, c);
        };
    };
    struct Case {
        const char* name;
        std::function<void(FakeServer&, const Command&)> onCommand;
        double delay;
        Negotiation negotiation;
        bool opens;
        double seconds;  // until the port opens or the opening fails
    };
    const Case cases[] = {
        {"control never answered, waited for", answersControlWith(std::nullopt), 0, {}, false, negotiationBound},
        {"control never answered, ignored", answersControlWith(std::nullopt), 0, {std::nullopt, true}, true, 0},
        {"control answered otherwise, checked", answersControlWith(9), 0, {}, false, 0},
        {"control answered otherwise, ignored", answersControlWith(9), 0, {std::nullopt, true}, true, 0},
        // Seven answers of 2 s each (the option, five settings, the purge):
        // beyond the default bound of the whole, within a bound of 3 s for each.
        {"slow answers, default bound", acknowledgeAll, 2, {}, false, negotiationBound},
        {"slow answers, bound for each", acknowledgeAll, 2, {3.0, false}, true, 14},
        {"slower than the bound for each", acknowledgeAll, 2, {1.5, false}, false, 1.5},
        {"answers together", acknowledgeTogether, 0, {}, true, 0},
        {"answers together, bound for each", acknowledgeTogether, 0, {1.0, true}, true, 0},
    };
    for (const Case& c : cases) {
        FakeServer server;
        server.pieces = {command(doo, optComPort)};
        server.onCommand = c.onCommand;
        server.delay = c.delay;
        if (c.opens) {
            EXPECT_NO_THROW(rfc2217Port(server.stream(), server.clock(), 57600, c.negotiation)) << c.name;
        } else {
            EXPECT_THROW(rfc2217Port(server.stream(), server.clock(), 57600, c.negotiation), PortError) << c.name;
        }
        EXPECT_EQ(server.now, 50.0 + c.seconds) << c.name;
        if (!c.negotiation.ignoreControlAnswers) {
            continue;
        }
        // The setting goes out all the same.
        const Bytes control{iac, sb, optComPort, rfc2217::setControl, 1, iac, se};
        EXPECT_NE(std::search(server.received.begin(), server.received.end(), control.begin(), control.end()),
                  server.received.end())
            << c.name;
    }

    // Ignoring the control-line answer does not ignore a wrong speed: every
    // other setting is acknowledged, so the speed alone fails the opening.
    FakeServer server;
    server.pieces = {command(doo, optComPort)};
    server.onCommand = [](FakeServer& s, const Command& c) {
        if (c.verb == sb && !c.payload.empty() && c.payload[0] == rfc2217::setBaudrate) {
            s.pieces.push_back(subnegotiation(optComPort, Bytes{101, 0x00, 0x00, 0x25, 0x80}));
            return;
        }
        acknowledgeAll(s, c);
    };
    try {
        rfc2217Port(server.stream(), server.clock(), 57600, {std::nullopt, true});
        ADD_FAILURE() << "the opening succeeded";
    } catch (const PortError& error) {
        EXPECT_STREQ(error.what(), "the server set its port's speed to 9600 instead of 57600");
    }
    EXPECT_EQ(server.now, 50.0);  // at once, not at the bound of an unanswered setting
}

TEST(RawPort, BytesAsTheyAreInReadsOfTheWindow) {
    FakeServer server;
    const Port port = rawPort(server.stream(), server.clock(), 115200);
    server.pieces = {bytes("O"), Bytes{'K', '\r', '\n', 'N', 0xFF}, Bytes{'\r'}};
    EXPECT_EQ(port.read(4), bytes("OK\r\n"));
    EXPECT_EQ(server.now, 50.0);
    EXPECT_EQ(port.read(4), (Bytes{'N', 0xFF, '\r'}));  // what was left over, then the window closes
    EXPECT_EQ(server.now, 51.0);
    port.write(Bytes{0xFF, 0x00});
    EXPECT_EQ(server.received, (Bytes{0xFF, 0x00}));
}

TEST(RemotePort, WhatAServerCanMakeItHoldIsBounded) {
    Decoder decoder;
    Bytes data;
    std::vector<Command> commands;
    const Bytes endless = Bytes{iac, sb, optComPort} + Bytes(100000, 'x');
    decode(decoder, endless, data, commands);
    decode(decoder, Bytes{iac, se, 'k'}, data, commands);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].payload.size(), subnegotiationKept);
    EXPECT_EQ(data, bytes("k"));

    // A flood of data between two reads: the newest bytes are kept.
    FakeServer server;
    const Port port = rawPort(server.stream(), server.clock(), 115200);
    server.pieces = {Bytes(200000, 'x'), bytes("OK\r\n")};
    const Bytes got = port.read(300000);
    EXPECT_LE(got.size(), 65536u);
    EXPECT_TRUE(got.size() > 4 && std::equal(got.end() - 4, got.end(), bytes("OK\r\n").begin()));
}

Bytes repeated(const Bytes& piece, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) {
        out = out + piece;
    }
    return out;
}

// Servers that keep sending bytes that carry no data: two-byte commands,
// option requests, a subnegotiation that never ends.
struct Flood {
    const char* name;
    Bytes start;  // sent once before the flood
    Bytes piece;  // then sent without end
};
const Flood floods[] = {
    {"IAC NOP", {}, repeated(Bytes{iac, 241}, 100)},
    {"IAC DO 5", {}, repeated(command(doo, 5), 100)},
    {"IAC SB 44 without IAC SE", Bytes{iac, sb, optComPort}, Bytes(300, 'x')},
};

TEST(RemotePort, AFloodDuringTheNegotiationEndsAtItsBound) {
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.name);
        FakeServer server;
        server.pieces = {command(doo, optComPort) + flood.start};
        server.flood = flood.piece;
        EXPECT_THROW(rfc2217Port(server.stream(), server.clock(), 57600), PortError);
        EXPECT_GE(server.now, 50.0 + negotiationBound);
        EXPECT_LE(server.now, 50.0 + negotiationBound + 0.002);
        // An unwanted option is refused once, however often it is asked for.
        Bytes refusal = command(wont, 5);
        const auto refusals = std::search(server.received.begin(), server.received.end(), refusal.begin(),
                                          refusal.end());
        EXPECT_EQ(refusals != server.received.end(), flood.piece[1] == doo);
        EXPECT_LT(server.received.size(), 100u);
    }
}

TEST(RemotePort, AFloodAfterTheNegotiationEndsAtTheReadWindowAndTheAnswerDeadline) {
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.name);
        FakeServer server;
        server.pieces = {greeting};
        server.onCommand = acknowledgeAll;
        const Port port = rfc2217Port(server.stream(), server.clock(), 57600);
        if (!flood.start.empty()) {
            server.pieces = {flood.start};
        }
        server.flood = flood.piece;

        double start = server.now;
        EXPECT_EQ(port.read(4), Bytes{});
        EXPECT_GE(server.now - start, 1.0);
        EXPECT_LE(server.now - start, 1.002);

        const Clock clock{server.clock(), [&server](double seconds) { server.now += seconds; }};
        start = server.now;
        EXPECT_THROW(judgmentRecvStatus(port, clock), ReplyTimeout);
        EXPECT_GT(server.now - start, replyDeadline);
        EXPECT_LE(server.now - start, replyDeadline + 1.1);

        // Dropping stale input takes in a bounded amount and never waits.
        start = server.now;
        port.discard();
        EXPECT_LE(server.now - start, 0.5);
    }
}

// What waits when a frame goes out is dropped, on the socket and here
// alike; the server's requests in it are still answered; nothing is waited for.
TEST(RemotePort, DiscardDropsWhatCameWithoutWaiting) {
    FakeServer server;
    server.pieces = {greeting};
    server.onCommand = acknowledgeAll;
    const Port port = rfc2217Port(server.stream(), server.clock(), 57600);
    server.received.clear();
    server.pieces = {bytes("OK\r\nO"), bytes("K\r\n") + command(doo, 24)};
    EXPECT_EQ(port.read(4), bytes("OK\r\n"));  // one piece taken in, part of it read
    port.discard();
    EXPECT_EQ(server.now, 50.0);
    EXPECT_TRUE(server.pieces.empty());
    EXPECT_EQ(server.received, command(wont, 24));
    server.pieces = {bytes("NO\r\n")};
    EXPECT_EQ(port.read(4), bytes("NO\r\n"));

    FakeServer raw;
    const Port rawLine = rawPort(raw.stream(), raw.clock(), 115200);
    raw.pieces = {bytes("OK\r\n"), bytes("OK\r\n")};
    EXPECT_EQ(rawLine.read(2), bytes("OK"));
    rawLine.discard();
    EXPECT_EQ(rawLine.read(4), Bytes{});
    EXPECT_EQ(raw.now, 51.0);  // only the read waited, for its window
}

TEST(RemoteName, FormsOfHostAndPort) {
    using Kind = RemoteName::Kind;
    struct Case {
        std::string name;
        std::optional<RemoteName> parsed;  // nothing: a local port
        bool malformed = false;
    };
    const Case cases[] = {
        {"rfc2217://rack7.lab:2000", RemoteName{Kind::rfc2217, "rack7.lab", 2000}},
        {"socket://192.168.1.20:4001", RemoteName{Kind::raw, "192.168.1.20", 4001}},
        {"rfc2217://[::1]:65535", RemoteName{Kind::rfc2217, "::1", 65535}},
        {"socket://[fe80::1%eth0]:7", RemoteName{Kind::raw, "fe80::1%eth0", 7}},
        {"/dev/ttyUSB0", std::nullopt},
        {"COM5", std::nullopt},
        {"RFC2217://host:2000", RemoteName{Kind::rfc2217, "host", 2000}},  // schemes ignore case
        {"Socket://host:2000", RemoteName{Kind::raw, "host", 2000}},
        {"SOCKET://host", std::nullopt, true},
        {"rfc2217:/host:2000", std::nullopt},
        {"rfc2217://host", std::nullopt, true},
        {"rfc2217://host:", std::nullopt, true},
        {"rfc2217://:2000", std::nullopt, true},
        {"rfc2217://host:0", std::nullopt, true},
        {"rfc2217://host:65536", std::nullopt, true},
        {"rfc2217://host:2000x", std::nullopt, true},
        {"rfc2217://host:+2000", std::nullopt, true},
        {"socket://::1:2000", std::nullopt, true},
        {"socket://[::1:2000", std::nullopt, true},
        {"socket://[::1]2000", std::nullopt, true},
        {"socket://[]:2000", std::nullopt, true},
        {"socket://host/path:2000", std::nullopt, true},
        // Options as board farms pass them.
        {"rfc2217://rack7.lab:2000?ign_set_control", RemoteName{Kind::rfc2217, "rack7.lab", 2000, {true, {}, {}}}},
        {"rfc2217://[::1]:2000?ign_set_control&timeout=5&logging=debug",
         RemoteName{Kind::rfc2217, "::1", 2000, {true, 5.0, "debug"}}},
        {"rfc2217://h:1?timeout=2.5", RemoteName{Kind::rfc2217, "h", 1, {false, 2.5, {}}}},
        {"rfc2217://h:1?timeout=0.25&ign_set_control", RemoteName{Kind::rfc2217, "h", 1, {true, 0.25, {}}}},
        {"socket://h:1?timeout=3600&logging=info", RemoteName{Kind::raw, "h", 1, {false, 3600.0, "info"}}},
        {"rfc2217://h:1?", std::nullopt, true},
        {"rfc2217://h:1?&ign_set_control", std::nullopt, true},
        {"rfc2217://h:1?ign_set_control&", std::nullopt, true},
        {"rfc2217://h:1?poll_modem", std::nullopt, true},
        {"rfc2217://h:1?IGN_SET_CONTROL", std::nullopt, true},
        {"rfc2217://h:1?ign_set_control=1", std::nullopt, true},
        {"rfc2217://h:1?ign_set_control&ign_set_control", std::nullopt, true},
        {"rfc2217://h:1?timeout", std::nullopt, true},
        {"rfc2217://h:1?timeout=", std::nullopt, true},
        {"rfc2217://h:1?timeout=0", std::nullopt, true},
        {"rfc2217://h:1?timeout=-1", std::nullopt, true},
        {"rfc2217://h:1?timeout=1e3", std::nullopt, true},
        {"rfc2217://h:1?timeout=inf", std::nullopt, true},
        {"rfc2217://h:1?timeout=1.2.3", std::nullopt, true},
        {"rfc2217://h:1?timeout=3601", std::nullopt, true},
        {"rfc2217://h:1?timeout=.", std::nullopt, true},
        {"rfc2217://h:1?logging", std::nullopt, true},
        {"socket://h:1?ign_set_control", std::nullopt, true},  // no negotiation to lighten
        {"rfc2217://h?timeout=5", std::nullopt, true},
    };
    for (const Case& c : cases) {
        if (c.malformed) {
            EXPECT_THROW(parseRemoteName(c.name), PortError) << c.name;
        } else {
            EXPECT_EQ(parseRemoteName(c.name), c.parsed) << c.name;
        }
    }
    // An unknown option is named, and so are the ones the form knows.
    try {
        parseRemoteName("rfc2217://h:1?timeout=5&poll_modem");
        ADD_FAILURE() << "an unknown option was taken";
    } catch (const PortError& error) {
        EXPECT_STREQ(error.what(), "unknown option poll_modem in rfc2217://h:1?timeout=5&poll_modem; the options of "
                                   "this form are ign_set_control, timeout=SECONDS, logging=LEVEL");
    }
    try {
        parseRemoteName("socket://h:1?ign_set_control");
        ADD_FAILURE() << "an option of the other form was taken";
    } catch (const PortError& error) {
        EXPECT_STREQ(error.what(), "unknown option ign_set_control in socket://h:1?ign_set_control; the options of "
                                   "this form are timeout=SECONDS, logging=LEVEL");
    }
}

TEST(BoundedCall, ResultOrFailureOfTheCallOrNothingAtTheDeadline) {
    testing::FakeLine line;
    const Clock clock = line.clock();
    const double never = 1e12;  // the fake clock moves 2 ms a look, however long the thread takes
    EXPECT_EQ(boundedCall([] { return 7; }, clock, never), 7);
    EXPECT_THROW(boundedCall([]() -> int { throw PortError("no such host"); }, clock, never), PortError);

    // A call that hangs: given up at the deadline, or at Ctrl-C during a look.
    std::promise<void> release;
    const std::shared_future<void> hold = release.get_future().share();
    const auto hanging = [hold] {
        hold.wait();
        return 1;
    };
    const double start = line.now;
    EXPECT_EQ(boundedCall(hanging, clock, start + 5), std::nullopt);
    EXPECT_GE(line.now, start + 5);
    EXPECT_LT(line.now, start + 5.01);
    line.onSleep = [](double) { throw Interrupted("interrupted by Ctrl-C"); };
    EXPECT_THROW(boundedCall(hanging, clock, never), Interrupted);
    release.set_value();
}

}  // namespace
}  // namespace boardflash
