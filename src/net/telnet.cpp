/*
 * Splits incoming telnet bytes into data and commands with a state machine that carries over
 * between reads. It also builds outgoing commands and escaped data, and answers the server's
 * option requests. The caller feeds each decoded command to answer, which records in Options what
 * each side has agreed to and refused. openingRequests must run first, so that the server's
 * replies to it count as acknowledgements.
 */
#include "net/telnet.h"

#include <utility>

namespace boardflash::telnet {

namespace {

bool isOptionVerb(std::uint8_t byte) {
    return byte == will || byte == wont || byte == doo || byte == dont;
}

void keep(Bytes& payload, std::uint8_t byte) {
    // Bytes past subnegotiationKept are still consumed but dropped, so a long or endless
    // subnegotiation stays bounded.
    if (payload.size() < subnegotiationKept) {
        payload.push_back(byte);
    }
}

bool wantedLocal(std::uint8_t option) {
    return option == optBinary || option == optSuppressGoAhead || option == optComPort;
}

bool wantedRemote(std::uint8_t option) {
    // The server performing the com port option is not wanted, so a WILL from it for that option
    // is refused.
    return option == optBinary || option == optSuppressGoAhead;
}

}  // namespace

void decode(Decoder& decoder, std::span<const std::uint8_t> in, Bytes& data, std::vector<Command>& commands) {
    using State = Decoder::State;
    for (const std::uint8_t byte : in) {
        switch (decoder.state) {
        case State::data:
            if (byte == iac) {
                decoder.state = State::command;
            } else {
                data.push_back(byte);
            }
            break;
        case State::command:
            // IAC IAC is an escaped 0xFF data byte; any other two-byte command, such as NOP, is
            // dropped.
            if (byte == iac) {
                data.push_back(iac);
                decoder.state = State::data;
            } else if (byte == sb || isOptionVerb(byte)) {
                decoder.pending = Command{byte, 0, {}};
                decoder.state = State::option;
            } else {
                decoder.state = State::data;
            }
            break;
        case State::option:
            decoder.pending.option = byte;
            // WILL, WONT, DO and DONT are complete with their option, while SB goes on to gather a
            // payload.
            if (decoder.pending.verb == sb) {
                decoder.state = State::sub;
            } else {
                commands.push_back(decoder.pending);
                decoder.state = State::data;
            }
            break;
        case State::sub:
            if (byte == iac) {
                decoder.state = State::subCommand;
            } else {
                keep(decoder.pending.payload, byte);
            }
            break;
        case State::subCommand:
            // IAC IAC inside a subnegotiation is one 0xFF byte of the payload.
            if (byte == iac) {
                keep(decoder.pending.payload, iac);
                decoder.state = State::sub;
                break;
            }
            // IAC SE ends the subnegotiation; so does any other command,
            // which a server that forgot the SE sends next, and which is then
            // read as such.
            commands.push_back(decoder.pending);
            decoder.pending = Command{};
            decoder.state = State::data;
            // The byte after IAC is fed again in the command state. So IAC WILL 1 after an
            // unfinished SB both ends it and is decoded as WILL 1. That call goes no deeper, since
            // the command state does not recurse.
            if (byte != se) {
                decoder.state = State::command;
                const std::uint8_t next[] = {byte};
                decode(decoder, next, data, commands);
            }
            break;
        }
    }
}

Bytes escape(std::span<const std::uint8_t> data) {
    Bytes out;
    out.reserve(data.size() + data.size() / 64 + 8);
    for (const std::uint8_t byte : data) {
        out.push_back(byte);
        if (byte == iac) {
            out.push_back(iac);
        }
    }
    return out;
}

Bytes command(std::uint8_t verb, std::uint8_t option) {
    return Bytes{iac, verb, option};
}

Bytes subnegotiation(std::uint8_t option, std::span<const std::uint8_t> payload) {
    Bytes out{iac, sb, option};
    const Bytes escaped = escape(payload);
    out.insert(out.end(), escaped.begin(), escaped.end());
    out.push_back(iac);
    out.push_back(se);
    return out;
}

Bytes openingRequests(Options& options) {
    Bytes out;
    const auto add = [&out](const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
    for (const std::uint8_t option : {optBinary, optSuppressGoAhead, optComPort}) {
        // Marking the options agreed now means the server's DO or WILL in reply hits the
        // already-agreed branch of answer and gets no reply.
        options.local[option] = true;
        add(command(will, option));
    }
    for (const std::uint8_t option : {optBinary, optSuppressGoAhead}) {
        options.remote[option] = true;
        add(command(doo, option));
    }
    return out;
}

Bytes answer(Options& options, const Command& request) {
    const std::uint8_t option = request.option;
    switch (request.verb) {
    case doo:
        if (!wantedLocal(option)) {
            // exchange returns the old flag, so the first DO for an unwanted option gets WONT and
            // every later one gets nothing.
            return std::exchange(options.refusedLocal[option], true) ? Bytes{} : command(wont, option);
        }
        if (!options.local[option]) {
            options.local[option] = true;
            return command(will, option);
        }
        return {};
    case dont:
        // Only an agreed option is switched off and answered. A DONT for one already off is
        // silent, which keeps the two ends from echoing each other.
        if (options.local[option]) {
            options.local[option] = false;
            return command(wont, option);
        }
        return {};
    case will:
        if (!wantedRemote(option)) {
            return std::exchange(options.refusedRemote[option], true) ? Bytes{} : command(dont, option);
        }
        if (!options.remote[option]) {
            options.remote[option] = true;
            return command(doo, option);
        }
        return {};
    case wont:
        if (options.remote[option]) {
            options.remote[option] = false;
            return command(dont, option);
        }
        return {};
    default:
        return {};
    }
}

}  // namespace boardflash::telnet
