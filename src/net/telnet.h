// The telnet layer of a remote port, as pure functions over bytes: data and
// commands taken apart as they arrive (a command may be cut anywhere by the
// end of a read), data and commands put together for sending, and the option
// negotiation answered.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/port.h"

namespace boardflash::telnet {

constexpr std::uint8_t se = 240;
constexpr std::uint8_t sb = 250;
constexpr std::uint8_t will = 251;
constexpr std::uint8_t wont = 252;
constexpr std::uint8_t doo = 253;  // DO; `do` is a keyword
constexpr std::uint8_t dont = 254;
constexpr std::uint8_t iac = 255;

constexpr std::uint8_t optBinary = 0;
constexpr std::uint8_t optEcho = 1;
constexpr std::uint8_t optSuppressGoAhead = 3;
constexpr std::uint8_t optComPort = 44;

// A command taken out of the stream: WILL, WONT, DO or DONT with its option,
// or SB with its option and payload (doubled 0xFF bytes already made single).
// Two-byte commands (NOP, GA and the like) carry no meaning here and are dropped.
struct Command {
    std::uint8_t verb = 0;
    std::uint8_t option = 0;
    Bytes payload;
    bool operator==(const Command&) const = default;
};

// Subnegotiation bytes kept; a server that sends more (or never ends one)
// cannot make this end hold more.
inline constexpr std::size_t subnegotiationKept = 1024;

// Where the decoder stands between two reads.
struct Decoder {
    enum class State { data, command, option, sub, subCommand } state = State::data;
    std::uint8_t verb = 0;
    Command pending;  // the subnegotiation or option command being read
};

// Takes `in` apart: its data bytes are appended to `data`, its complete
// commands to `commands`. A command cut off by the end of `in` is finished by
// the next call with the same decoder.
void decode(Decoder& decoder, std::span<const std::uint8_t> in, Bytes& data, std::vector<Command>& commands);

// Data as it goes on the wire: every 0xFF doubled.
Bytes escape(std::span<const std::uint8_t> data);

// IAC verb option.
Bytes command(std::uint8_t verb, std::uint8_t option);

// IAC SB option payload IAC SE, with the payload's 0xFF bytes doubled.
Bytes subnegotiation(std::uint8_t option, std::span<const std::uint8_t> payload);

// The options that each side has agreed to, as far as this end knows.
struct Options {
    std::array<bool, 256> local{};   // options this end performs (it said WILL)
    std::array<bool, 256> remote{};  // options the server performs (it said WILL)
    std::array<bool, 256> refusedLocal{};   // unwanted options this end said WONT to
    std::array<bool, 256> refusedRemote{};  // unwanted options this end said DONT to
};

// What this end asks for on connecting: binary data both ways, no go-ahead
// signals both ways, and the com port option (this end says WILL, a server
// that offers it answers DO). The
// options are counted as agreed from here on, so that the server's
// acknowledgements need no answer.
Bytes openingRequests(Options& options);

// The answer to one WILL, WONT, DO or DONT from the server: the wanted options
// are agreed to, every other one refused once (a server that asks again
// already knows), and a request for the state an option is already in goes
// unanswered, so that negotiation never loops and a server that repeats a
// request cannot make this end send without end.
Bytes answer(Options& options, const Command& command);

}  // namespace boardflash::telnet
