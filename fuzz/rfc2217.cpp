// The com port negotiation and the reads of a remote port, against any
// server: the opening ends in a port or a PortError within its bound, each
// read within its window, and a raw port hands over exactly the bytes that
// came, in order.
#include "fuzz/check.h"
#include "fuzz/input.h"
#include "fuzz/scripted_stream.h"
#include "net/rfc2217.h"
#include "net/telnet.h"
#include "protocol/wire.h"

using namespace boardflash;
using boardflash::fuzzing::ScriptedServer;

namespace {

// A few looks past a deadline are the wait noticing it; more are a wait that
// does not check it on every pass.
constexpr double slack = 5 * ScriptedServer::lookCost;

// A server that agrees to every setting as asked, so the fuzzer reaches the
// data that follows.
void acknowledgeEverything(ScriptedServer& server, const Bytes& bytes) {
    telnet::Decoder decoder;
    Bytes ignored;
    std::vector<telnet::Command> commands;
    telnet::decode(decoder, bytes, ignored, commands);
    for (const telnet::Command& c : commands) {
        if (c.verb == telnet::will && c.option == telnet::optComPort) {
            server.answerNow(telnet::command(telnet::doo, telnet::optComPort));
        }
        if (c.verb == telnet::sb && c.option == telnet::optComPort && !c.payload.empty()) {
            Bytes ack = c.payload;
            ack[0] = static_cast<std::uint8_t>(ack[0] + rfc2217::serverOffset);
            server.answerNow(telnet::subnegotiation(telnet::optComPort, ack));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // [mode][speed: 2 bytes, in units of 100 baud][4 read sizes: 2 bytes each][pieces...]
    boardflash::fuzzing::Input in(data, size);
    const std::uint8_t mode = in.byte();
    const bool raw = (mode & 1) != 0;
    const std::uint32_t baud = 100u * (1u + in.word());
    std::size_t reads[4];
    for (std::size_t& n : reads) n = in.word() % 5000;

    ScriptedServer server;
    if ((mode & 2) != 0) server.onSend = acknowledgeEverything;
    server.script(in, 20000);
    Bytes arrived;  // what a raw port must hand over
    for (const ScriptedServer::Piece& p : server.pieces) arrived.insert(arrived.end(), p.bytes.begin(), p.bytes.end());

    const double start = server.now;
    Port port;
    try {
        port = raw ? rawPort(server.stream(), server.clock(), baud)
                   : rfc2217Port(server.stream(), server.clock(), baud);
    } catch (const PortError&) {
        FUZZ_CHECK(server.now <= start + negotiationBound + slack);
        return 0;
    }
    FUZZ_CHECK(server.now <= start + negotiationBound + slack);

    Bytes handed;
    try {
        for (const std::size_t n : reads) {
            const double begun = server.now;
            const Bytes got = port.read(n);
            FUZZ_CHECK(got.size() <= n);
            FUZZ_CHECK(server.now <= begun + readWindow + slack);
            handed.insert(handed.end(), got.begin(), got.end());
        }
        port.write(Bytes{0x55, 0xAA, 0xFF});
    } catch (const PortError&) {
    }
    if (raw) {
        FUZZ_CHECK(handed.size() <= arrived.size() && std::equal(handed.begin(), handed.end(), arrived.begin()));
    }
    return 0;
}
