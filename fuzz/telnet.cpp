// The telnet codec: data escaped and decoded comes back whole, wherever the
// reads cut it; any bytes from a server decode without a crash, into no more
// than they were, the same however they are cut, with every subnegotiation
// held to its bound; and every answer to a command is one command about the
// same option.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <span>

#include "fuzz/check.h"
#include "net/telnet.h"

using namespace boardflash;
using namespace boardflash::telnet;

namespace {

struct Decoded {
    Bytes data;
    std::vector<Command> commands;
    Decoder decoder;
};

// Decodes `wire` in pieces whose lengths come from `cuts`.
Decoded decodeInPieces(std::span<const std::uint8_t> wire, FuzzedDataProvider& cuts) {
    Decoded out;
    while (!wire.empty()) {
        const std::size_t n = std::min<std::size_t>(wire.size(), 1 + cuts.ConsumeIntegralInRange<std::size_t>(0, 300));
        decode(out.decoder, wire.first(n), out.data, out.commands);
        FUZZ_CHECK(out.decoder.pending.payload.size() <= subnegotiationKept);
        wire = wire.subspan(n);
    }
    return out;
}

std::size_t count(std::span<const std::uint8_t> bytes, std::uint8_t value) {
    return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);

    // Data this end sends: escaped, then decoded as the server would.
    const Bytes plain = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, size));
    const Bytes wire = escape(plain);
    FUZZ_CHECK(wire.size() == plain.size() + count(plain, iac));
    const Decoded back = decodeInPieces(wire, in);
    FUZZ_CHECK(back.data == plain);
    FUZZ_CHECK(back.commands.empty());
    FUZZ_CHECK(back.decoder.state == Decoder::State::data);

    // A subnegotiation this end sends comes back as one command, its payload whole.
    const std::uint8_t option = in.ConsumeIntegral<std::uint8_t>();
    const Bytes payload = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, subnegotiationKept));
    const Decoded sub = decodeInPieces(subnegotiation(option, payload), in);
    FUZZ_CHECK(sub.data.empty());
    FUZZ_CHECK(sub.commands.size() == 1 && sub.commands[0].verb == sb && sub.commands[0].option == option &&
               sub.commands[0].payload == payload);

    // Whatever a server sends: the same result in one piece or in many.
    const std::size_t cutBytes = in.ConsumeIntegralInRange<std::size_t>(0, 64);
    const Bytes cuts = in.ConsumeBytes<std::uint8_t>(cutBytes);
    const Bytes server = in.ConsumeRemainingBytes<std::uint8_t>();
    Decoded whole;
    decode(whole.decoder, server, whole.data, whole.commands);
    FuzzedDataProvider cutter(cuts.data(), cuts.size());
    const Decoded pieces = decodeInPieces(server, cutter);
    FUZZ_CHECK(pieces.data == whole.data);
    FUZZ_CHECK(pieces.commands == whole.commands);
    FUZZ_CHECK(pieces.decoder.state == whole.decoder.state);

    // Nothing grows past what came: a data byte costs at least one byte, a
    // command at least three, a subnegotiation holds at most its bound.
    FUZZ_CHECK(whole.data.size() <= server.size());
    FUZZ_CHECK(whole.data.size() + 3 * whole.commands.size() <= server.size());
    Options options;
    openingRequests(options);
    for (const Command& c : whole.commands) {
        FUZZ_CHECK(c.payload.size() <= subnegotiationKept);
        FUZZ_CHECK(c.verb == sb || c.payload.empty());
        const Bytes reply = answer(options, c);
        FUZZ_CHECK(reply.empty() || (reply.size() == 3 && reply[0] == iac && reply[2] == c.option &&
                                     reply[1] >= will && reply[1] <= dont));
        FUZZ_CHECK(c.verb != sb || reply.empty());
    }
    return 0;
}
