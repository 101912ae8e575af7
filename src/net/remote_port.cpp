#include "net/remote_port.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/rfc2217.h"
#include "net/telnet.h"
#include "protocol/bytes_text.h"
#include "protocol/wire.h"

namespace boardflash {

namespace {

constexpr std::size_t unreadKept = 65536;  // bytes

struct Session {
    Stream stream;
    std::function<double()> now;
    std::uint32_t baud;
    bool telnet;
    telnet::Decoder decoder;
    telnet::Options options;
    Bytes data;                              // arrived, not yet read
    std::vector<telnet::Command> commands;   // arrived, not yet looked at
    bool negotiating = false;                // commands are kept for the negotiation only

    Session(Stream s, std::function<double()> n, std::uint32_t b, bool t)
        : stream(std::move(s)), now(std::move(n)), baud(b), telnet(t) {}
};

void send(Session& session, const Bytes& bytes) {
    session.stream.send(bytes, session.now() + writeAllowance(bytes.size(), session.baud));
}

// Takes in what the stream holds or brings by the deadline and returns how
// many bytes came, telnet commands included; 0 when none. The server's option
// requests are answered at once, whatever else is going on, within the same
// deadline: a server that floods requests and reads nothing cannot hold the
// wait past it.
std::size_t pull(Session& session, double deadline) {
    const Bytes got = session.stream.receive(deadline);
    if (got.empty()) {
        return 0;
    }
    if (!session.telnet) {
        session.data.insert(session.data.end(), got.begin(), got.end());
    } else {
        const std::size_t known = session.commands.size();
        telnet::decode(session.decoder, got, session.data, session.commands);
        Bytes replies;
        for (std::size_t i = known; i < session.commands.size(); ++i) {
            const Bytes reply = telnet::answer(session.options, session.commands[i]);
            replies.insert(replies.end(), reply.begin(), reply.end());
        }
        if (!replies.empty()) {
            session.stream.send(replies, deadline);
        }
        if (!session.negotiating) {
            session.commands.clear();
        }
    }
    // Like a serial driver's buffer, what waits to be read is bounded: a
    // server that floods the line cannot make this end hold more. The newest
    // bytes are kept, as they are the ones an answer is in.
    if (session.data.size() > unreadKept) {
        session.data.erase(session.data.begin(),
                           session.data.end() - static_cast<std::ptrdiff_t>(unreadKept));
    }
    return got.size();
}

// Up to n bytes: as soon as n are there, or when the window closes. The clock
// is read on every pass: bytes that carry no data (telnet commands, a
// subnegotiation that never ends) may keep coming without filling the read,
// and must not keep it open past its window.
Bytes read(Session& session, std::size_t n) {
    const double deadline = session.now() + readWindow;
    while (session.data.size() < n && session.now() < deadline && pull(session, deadline) > 0) {
    }
    const auto count = static_cast<std::ptrdiff_t>(std::min(n, session.data.size()));
    Bytes bytes(session.data.begin(), session.data.begin() + count);
    session.data.erase(session.data.begin(), session.data.begin() + count);
    return bytes;
}

// Takes in what has already arrived, without waiting, so that the server's
// requests in it are still answered, and drops the data. A server that
// floods the line cannot keep this going: it stops after as much as the
// unread data may hold.
Bytes discard(Session& session) {
    const double noWait = session.now() - 1.0;  // a deadline already passed
    for (std::size_t taken = 0; taken < unreadKept;) {
        const std::size_t got = pull(session, noWait);
        if (got == 0) {
            break;
        }
        taken += got;
    }
    return std::exchange(session.data, {});
}

void write(Session& session, const Bytes& bytes) {
    send(session, session.telnet ? telnet::escape(bytes) : bytes);
}

// Looks at each command as it arrives until `done` says the awaited answer is
// among them; the server has until the deadline.
template <class Done>
void await(Session& session, double deadline, double bound, const std::string& what, Done done,
           PortFault fault = PortFault::negotiation) {
    for (;;) {
        const std::vector<telnet::Command> arrived = std::exchange(session.commands, {});
        if (const auto found = std::find_if(arrived.begin(), arrived.end(), done); found != arrived.end()) {
            // What came after it is for the next wait.
            session.commands.assign(found + 1, arrived.end());
            return;
        }
        // Checked on every pass: commands that are not the answer may keep coming.
        if (session.now() >= deadline || pull(session, deadline) == 0) {
            throw PortError("the server did not " + what + " within " + secondsText(bound) + " s", fault, {});
        }
    }
}

void negotiate(Session& session, const Negotiation& negotiation) {
    // One bound for the whole negotiation, or one for each answer.
    const double whole = session.now() + negotiationBound;
    const double bound = negotiation.answerBound.value_or(negotiationBound);
    const auto deadline = [&] { return negotiation.answerBound ? session.now() + bound : whole; };
    session.negotiating = true;
    send(session, telnet::openingRequests(session.options));
    await(session, deadline(), bound, "agree to the com port option", [](const telnet::Command& command) {
        if (command.option != telnet::optComPort) {
            return false;
        }
        if (command.verb == telnet::dont) {
            throw PortError("the server refuses the com port option, so the speed cannot be set",
                            PortFault::noComPort, {});
        }
        return command.verb == telnet::doo;
    }, PortFault::notTelnet);

    std::vector<rfc2217::Setting> settings = rfc2217::portSettings(session.baud);
    const rfc2217::Setting purge = settings.back();
    settings.pop_back();
    Bytes requests;
    std::vector<bool> acknowledged(settings.size());
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const Bytes one = rfc2217::request(settings[i]);
        requests.insert(requests.end(), one.begin(), one.end());
        // An ignored answer counts as given, whenever and whatever it is.
        acknowledged[i] = negotiation.ignoreControlAnswers && settings[i].code == rfc2217::setControl;
    }
    send(session, requests);
    // Answers may come in any order; each one waited for has its bound.
    for (std::size_t awaited = 0; awaited < settings.size(); ++awaited) {
        if (acknowledged[awaited]) {
            continue;
        }
        await(session, deadline(), bound, "acknowledge the port's settings", [&](const telnet::Command& command) {
            for (std::size_t i = 0; i < settings.size(); ++i) {
                acknowledged[i] = acknowledged[i] || rfc2217::acknowledges(command, settings[i]);
            }
            return acknowledged[awaited];
        });
    }

    // Only once the port is set up: what it received before is of no use.
    send(session, rfc2217::request(purge));
    await(session, deadline(), bound, "acknowledge the purge of its buffers",
          [&](const telnet::Command& command) { return rfc2217::acknowledges(command, purge); });
    session.data.clear();
    session.commands.clear();
    session.negotiating = false;
}

Port portOver(std::shared_ptr<Session> session) {
    return Port{
        [session](const Bytes& bytes) { write(*session, bytes); },
        [session](std::size_t n) { return read(*session, n); },
        [session] { return discard(*session); },
    };
}

}  // namespace

Port rawPort(Stream stream, std::function<double()> now, std::uint32_t baud) {
    return portOver(std::make_shared<Session>(std::move(stream), std::move(now), baud, false));
}

Port rfc2217Port(Stream stream, std::function<double()> now, std::uint32_t baud, Negotiation negotiation) {
    auto session = std::make_shared<Session>(std::move(stream), std::move(now), baud, true);
    negotiate(*session, negotiation);
    return portOver(session);
}

}  // namespace boardflash
