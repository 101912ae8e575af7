/*
 * Turns a Failure into the words the command line prints. failureCause builds the error line from
 * the step, the reason or the bytes the board sent. failureHints picks hint notes by testing the
 * cause, the port's form and the fault in a fixed order, and the first test that matches decides.
 * renderFailure, renderNotes and renderFigures give each line its prefix. verboseReport adds a
 * sink that prints the End event's failure or figures. verboseContext wraps the port opener so
 * that it notes which device a USB or slot name chose and, with trace, traces the port.
 */
#include "report/diagnostics.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

#include "opening/slot_name.h"
#include "os/shell_word.h"
#include "serial/usb_identity.h"
#include "protocol/bytes_text.h"
#include "protocol/port_trace.h"

namespace boardflash {

namespace {

// A line of text in what came while the echo was awaited: another board
// that answered with its own name. Only a whole line counts: it begins where
// the kept bytes begin (when nothing was cut off before them) or after a line
// feed, and it ends with CR LF; a bare CR LF names nobody.
std::optional<Bytes> answeredName(const Failure& failure) {
    // Without an expected echo nothing was awaited, so no line is read as a name.
    if (!failure.expected) {
        return std::nullopt;
    }
    const Bytes& got = failure.received;
    auto begin = got.begin();
    // When earlier bytes were cut off, the text up to the first line feed may be a fragment and is
    // skipped: from cut "ard\r\nUNO\r\n" only "UNO\r\n" is read.
    if (failure.receivedCut) {
        begin = std::find(got.begin(), got.end(), '\n');
        begin = begin == got.end() ? got.end() : begin + 1;
    }
    while (begin != got.end()) {
        const auto lf = std::find(begin, got.end(), '\n');
        // Bytes after the last line feed do not make a whole line.
        if (lf == got.end()) {
            break;
        }
        const Bytes line(begin, lf + 1);
        begin = lf + 1;
        // Needs at least one byte before CR LF, all printable (0x20 to 0x7E); the line is returned
        // with its CR LF.
        if (line.size() >= 3 && line[line.size() - 2] == '\r' &&
            std::all_of(line.begin(), line.end() - 2, [](std::uint8_t b) { return b >= 0x20 && b != 0x7F; })) {
            return line;
        }
    }
    return std::nullopt;
}

// URL schemes are case-insensitive.
bool hasScheme(const std::string& port, const std::string& scheme) {
    return port.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), port.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// Shown as received bytes are: at most receivedKept of them, marked when cut.
std::string shownBytes(const Bytes& bytes) {
    // Longer input shows only its first receivedKept bytes, with a lead that says so.
    if (bytes.size() <= receivedKept) {
        return quoted(bytes);
    }
    return "(first " + std::to_string(receivedKept) + " bytes) " +
           quoted(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(receivedKept)));
}

std::vector<Note> replyHints(const Failure& failure) {
    const bool nothing = failure.received.empty();
    // A refused identify frame outranks the echo and reply cases below.
    if (failure.identifyRefused) {
        return {{"hint", "the loader is there but refused the identify frame, as a loader still in an earlier, "
                         "interrupted upload does, or one that received the frame damaged: reset the board into its "
                         "loader and try again"}};
    }
    // With an expected echo the code waited for the frame to come back; without one it waited for
    // an OK or NO reply.
    if (failure.expected) {
        if (nothing) {
            return {{"hint", "no echo: check that the board is connected to this port, powered and in its loader, "
                             "and that --baud is the loader's speed"}};
        }
        if (const std::optional<Bytes> line = answeredName(failure)) {
            // Drops the CR LF so that only the name is quoted.
            const Bytes name(line->begin(), line->end() - 2);
            return {{"hint", "the board calls itself " + quoted(name) +
                                 ": give --board exactly as the board spells it (case and all)"}};
        }
        return {{"hint", "bytes that make no sense usually mean a wrong speed: check --baud against the loader's "
                         "speed, and that the board is in its loader"}};
    }
    if (nothing) {
        return {{"hint", "no reply: check that the board is still connected and in its loader, and that --baud is "
                         "the loader's speed"}};
    }
    return {{"hint", "the board answered something other than OK or NO: check --baud, and that no other program "
                     "writes to the port"}};
}

std::vector<Note> portLines(const std::vector<PortInfo>& ports) {
    std::vector<Note> lines;
    for (const PortInfo& port : ports) {
        // Each port is indented under the hint before it.
        lines.push_back({"hint", "  " + describePort(port)});
    }
    return lines;
}

// A port chosen by USB identity that no port present has: the USB ports that
// are there, each with the identity that chooses it.
std::vector<Note> noMatchHints(const std::vector<PortInfo>& present) {
    std::vector<PortInfo> usb;
    for (const PortInfo& port : present) {
        // A port counts as USB when it has identity text.
        if (!usbIdentityText(port).empty()) {
            usb.push_back(port);
        }
    }
    if (usb.empty()) {
        return {{"hint", "no USB serial ports are present: is the adapter plugged in? (--list-ports shows the ports "
                         "there are)"}};
    }
    std::vector<Note> hints{{"hint", "these USB serial ports are present, each with its identity:"}};
    const std::vector<Note> lines = portLines(usb);
    hints.insert(hints.end(), lines.begin(), lines.end());
    return hints;
}

// A port chosen by its slot where no port sits: the slots that hold one, with
// the name that chooses each.
std::vector<Note> emptySlotHints(const std::vector<PortInfo>& present) {
    std::vector<Note> hints{{"hint", "these slots hold a serial port:"}};
    for (const PortInfo& port : present) {
        // Only USB ports in a slot that are neither a console nor bluetooth are listed, with
        // shellWord making path:SLOT ready to paste into a shell.
        if (!port.slot.empty() && port.usb && !port.console && !port.bluetooth) {
            hints.push_back({"hint", "  " + shellWord("path:" + port.slot) + "  " + port.device});
        }
    }
    // Only the heading remains when no port qualified.
    if (hints.size() == 1) {
        return {{"hint", "no USB serial port is in any slot: is the board plugged in? (--list-ports shows the ports "
                         "there are)"}};
    }
    return hints;
}

// Several ports fit: never one of them at random. Each of them, and how to
// name just one.
std::vector<Note> ambiguityHints(const Failure& failure, const std::vector<PortInfo>& present) {
    std::vector<PortInfo> candidates;
    for (const std::string& name : failure.candidates) {
        const auto known = std::find_if(present.begin(), present.end(),
                                        [&name](const PortInfo& port) { return port.device == name; });
        PortInfo unknown;
        unknown.device = name;
        // A candidate no longer present is shown by its device name alone, with the rest of
        // PortInfo left default.
        candidates.push_back(known != present.end() ? *known : unknown);
    }
    std::vector<Note> hints{{"hint", "the ports that match:"}};
    const std::vector<Note> lines = portLines(candidates);
    hints.insert(hints.end(), lines.begin(), lines.end());
    std::vector<std::string> serials;
    std::string identities;
    for (const PortInfo& port : candidates) {
        // Repeated serials are skipped, so the counts below match only when every candidate has
        // its own non-empty serial; two adapters both numbered A1 give 1 serial for 2 ports.
        if (!port.serialNumber.empty() &&
            std::find(serials.begin(), serials.end(), port.serialNumber) == serials.end()) {
            serials.push_back(port.serialNumber);
            identities += (identities.empty() ? "" : ", ") + shellWord(usbIdentityText(port));
        }
    }
    if (serials.size() == candidates.size()) {
        hints.push_back({"hint", "add the serial number to choose one: " + identities});
    } else {
        hints.push_back({"hint", "their serial numbers do not tell them apart: choose by the name of the port"});
    }
    // Only Linux has the links that name a port by its adapter or its socket.
    const bool links = std::any_of(candidates.begin(), candidates.end(),
                                   [](const PortInfo& port) { return !port.byId.empty(); });
    hints.push_back({"hint", links ? "or give --port a link that stays with the port: /dev/serial/by-id/... (the "
                                     "adapter) or /dev/serial/by-path/... (the USB socket it is plugged into)"
                                   : "or give --port the port's own name (COM5)"});
    return hints;
}

// A server of the other form than the port name asks for, or one that turns
// this client away.
std::optional<std::vector<Note>> serverHints(const Failure& failure) {
    if (failure.telnetAtStart && hasScheme(failure.port, "socket://")) {
        return std::vector<Note>{
            {"hint", "the server sent telnet commands first: its accepter is telnet(rfc2217),tcp,PORT, which "
                     "--port rfc2217://HOST:PORT talks to; socket:// needs a raw accepter, tcp,PORT"}};
    }
    switch (failure.fault) {
    case PortFault::notTelnet:
        return std::vector<Note>{
            {"hint", "the server does not speak telnet: a raw accepter (tcp,PORT) takes --port socket://HOST:PORT; "
                     "rfc2217:// needs the accepter telnet(rfc2217),tcp,PORT"},
            {"hint", "the telnet requests sent meanwhile went to the board as data: reset the board if it is "
                     "confused"}};
    case PortFault::noComPort:
        return std::vector<Note>{
            {"hint", "the server speaks telnet without the com port option: make its accepter "
                     "telnet(rfc2217),tcp,PORT, or use --port socket://HOST:PORT with a raw accepter, tcp,PORT"}};
    case PortFault::connectionLost:
        // Before the board's first answer; ser2net may say "Port already in
        // use" first, and that text arrives as if the board had said it.
        if (failure.step == "opening the port" || failure.step == "the identify frame") {
            return std::vector<Note>{
                {"hint", "the server dropped the connection at once, as ser2net does while another client holds "
                         "the remote port: close that client and try again"},
                {"hint", "kickolduser: true in the server's connection options gives the port to the newest client "
                         "instead (it also cuts into a running upload)"}};
        }
        // An empty list, unlike nullopt, still ends failureHints' search, so a later drop gets no
        // hints at all.
        return std::vector<Note>{};
    default:
        // nullopt lets failureHints go on to its later tests.
        return std::nullopt;
    }
}

std::vector<Note> fetchHints(const Failure& failure) {
    switch (failure.fetchFault) {
    case FetchFault::status:
        if (failure.httpStatus == 401 || failure.httpStatus == 403) {
            return {{"hint", "the server wants credentials, or other ones: give them as request headers in "
                             "--header-file FILE or BOARDFLASH_HTTP_HEADER (never on the command line)"}};
        }
        if (failure.httpStatus == 404 || failure.httpStatus == 410) {
            return {{"hint", "the server has no file at this address: check the address, and that the release "
                             "was published"}};
        }
        // Any status other than 401, 403, 404 or 410 gets this generic hint.
        return {{"hint", "the server failed the request: try again later, or ask whoever runs it"}};
    case FetchFault::network:
    case FetchFault::connectTimeout:
        return {{"hint", "check the address's host name and port, the network, and the proxy variables "
                         "(https_proxy, no_proxy) if this machine needs a proxy"}};
    case FetchFault::stalled:
    case FetchFault::truncated:
        return {{"hint", "the connection broke off before the whole image came: try again; nothing was flashed"}};
    case FetchFault::certificate:
        return {{"hint", "the server's certificate is not trusted for its name: for a server with a private CA, "
                         "give the CA's certificate with --cacert FILE"}};
    case FetchFault::redirects:
        return {{"hint", "the address redirects more than 5 times: give the image's final address"}};
    case FetchFault::insecureRedirect:
        return {{"hint", "a redirect from https:// to plain http:// would drop the protection of the bytes: give "
                         "an address that stays on https"}};
    case FetchFault::plainWithoutDigest:
        return {{"hint", "give the image's digest with --sha256 HEX (or a manifest), or its https:// address"}};
    case FetchFault::offline:
        return {{"hint", "run once without --offline to fill the cache, or give the image's SHA-256 with --sha256 "
                         "so that the cached copy can be found"}};
    case FetchFault::credentials:
        return {{"hint", "put the credentials in a request header in --header-file FILE or BOARDFLASH_HTTP_HEADER, "
                         "and give the address without them"}};
    case FetchFault::sizeMismatch:
        return {{"hint", "the server has another image than the manifest describes: check that both are of the "
                         "same release"}};
    case FetchFault::tooLarge:
    case FetchFault::headers:
    case FetchFault::file:
        // These faults get no hint; the cause line stands alone.
        break;
    }
    return {};
}

std::vector<Note> failureHints(const Failure& failure) {
    // The order matters: fetch, digest and manifest causes are tested before anything about the
    // port, and the first match returns.
    if (failure.cause == Cause::fetchFailed) {
        return fetchHints(failure);
    }
    if (failure.cause == Cause::imageDigestMismatch) {
        return {{"hint", "nothing was flashed: the image is not the one its digest names (another release, a "
                         "damaged or tampered copy, or a digest copied wrong); check both against the release"}};
    }
    if (failure.cause == Cause::manifest) {
        return {{"hint", "the manifest's format is described in manifest.schema.json beside the events schema"}};
    }
    if (isUsbName(failure.port) && failure.fault == PortFault::notFound) {
        // presentPorts is read again when the hint is built, so the list shows the ports there are
        // now.
        return noMatchHints(presentPorts());
    }
    if (isSlotName(failure.port) && failure.fault == PortFault::notFound) {
        return emptySlotHints(presentPorts());
    }
    if (isUsbName(failure.port) && failure.fault == PortFault::ambiguous) {
        return ambiguityHints(failure, presentPorts());
    }
    if (failure.cause == Cause::imageChanged) {
        return {{"hint", "something rewrote the image while it was being sent (a build or a copy still running?): "
                         "the board holds a mix of old and new bytes and its write was left unfinished; upload "
                         "again once the file stays as it is"}};
    }
    // Tested before timedOut, so a board that kept refusing frames gets the wiring hint rather
    // than the reply hints.
    if (failure.refusingSeconds > 0) {
        return {{"hint", "a board that refuses every copy of a frame receives it damaged: try a lower --baud "
                         "(and the loader's speed to match), a shorter or shielded cable, and check the wiring "
                         "and ground between adapter and board"}};
    }
    if (std::optional<std::vector<Note>> hints = serverHints(failure)) {
        return *hints;
    }
    if (failure.timedOut) {
        return replyHints(failure);
    }
    if (failure.fault == PortFault::badSpeed) {
        return {{"hint", "give --baud as a whole number of baud, such as 115200"}};
    }
    // Any other fault on a named port goes to portHints.
    if (failure.fault != PortFault::other && !failure.port.empty()) {
        return portHints(failure.fault, failure.port);
    }
    return {};
}

}  // namespace

std::string failureCause(const Failure& failure) {
    // The step leads the line, such as "the identify frame: ".
    std::string line = failure.step.empty() ? "" : failure.step + ": ";
    static const Bytes refusal{'N', 'O', '\r', '\n'};
    // other holds the refusal bytes or another board's line, and decides both the message and
    // whether received is shown again.
    const std::optional<Bytes> other = failure.identifyRefused ? std::optional(refusal) : answeredName(failure);
    line += failure.identifyRefused ? "the board's loader refused it, " + quoted(refusal)
            : other                 ? "another board answered, " + quoted(*other)
                                    : failure.reason;
    if (failure.expected) {
        line += "; expected " + shownBytes(*failure.expected);
    }
    // When received is exactly that line, showing it a second time would only repeat it.
    if (other && *other == failure.received) {
        // the line is all that came
    } else if (!failure.received.empty()) {
        // The separator is ", " after an expected part and "; " otherwise, as in "...; expected X,
        // received (last 12 bytes) Y".
        line += std::string(failure.expected ? ", " : "; ") + "received " +
                (failure.receivedCut ? "(last " + std::to_string(failure.received.size()) + " bytes) " : "") +
                quoted(failure.received);
    } else if (failure.timedOut) {
        line += std::string(failure.expected ? ", " : "; ") + "nothing came";
    }
    // With a refusing time the line reads "; refused 3 times in 1.2 s"; without one it reads ";
    // the board refused the frame 1 time before".
    if (failure.refusals > 0 && failure.refusingSeconds > 0) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", failure.refusingSeconds);
        line += "; refused " + std::to_string(failure.refusals) + (failure.refusals == 1 ? " time" : " times") +
                " in " + seconds;
    } else if (failure.refusals > 0) {
        line += "; the board refused the frame " + std::to_string(failure.refusals) +
                (failure.refusals == 1 ? " time" : " times") + " before";
    }
    return line;
}

FailureWords failureWords(const Failure& failure) {
    return FailureWords{failureCause(failure), failureHints(failure)};
}

std::string renderFailure(const FailureWords& words, const std::string& prefix) {
    // The error line comes first, then each hint with the same prefix.
    return prefix + "error: " + words.cause + "\n" + renderNotes(words.hints, prefix);
}

std::string renderNotes(const std::vector<Note>& notes, const std::string& prefix) {
    std::string text;
    for (const Note& note : notes) {
        text += prefix + note.kind + ": " + note.text + "\n";
    }
    return text;
}

std::string errorLine(const std::string& message) {
    return linePrefix + "error: " + message + "\n";
}

std::string renderFigures(const UploadFigures& figures) {
    // counted adds an "s" unless n is 1.
    const auto counted = [](long long n, const char* what) {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    char numbers[64];
    // A zero time gives a rate of 0 instead of a division by zero. For example, 4096 bytes in 2.00
    // s gives "2048 bytes/s".
    const double rate = figures.seconds > 0 ? static_cast<double>(figures.bytes) / figures.seconds : 0;
    std::snprintf(numbers, sizeof numbers, "%.2f s, %.0f bytes/s", figures.seconds, rate);
    return linePrefix + "done: " + counted(static_cast<long long>(figures.bytes), "byte") + " in " +
           counted(figures.dataFrames, "data frame") + ", " + counted(figures.framesResent, "frame") + " resent, " +
           numbers + (figures.imageSha256.empty() ? "" : ", SHA-256 " + figures.imageSha256) + "\n";
}

Sink verboseReport(std::ostream& err) {
    // Told after the report, so that on a terminal the cause does not break
    // into the progress line.
    return [&err](const Event& event) {
        // Only an End event prints; a failure wins over figures.
        const End* end = std::get_if<End>(&event);
        if (end != nullptr && end->failure) {
            err << renderFailure(failureWords(*end->failure), linePrefix);
        } else if (end != nullptr && end->figures) {
            err << renderFigures(*end->figures);
        }
    };
}

UploadContext verboseContext(UploadContext context, std::ostream& err, bool trace) {
    context.sink = bothSinks(std::move(context.sink), verboseReport(err));
    // The previous opener and clock are captured by value and err by reference, so err must
    // outlive the context.
    context.openPort = [open = context.openPort, clock = context.clock, &err, trace](const Text& name,
                                                                                     const Text& baud) {
        // The port is opened first, so a failed open throws before any note is written.
        Port port = open(name, baud);
        if (name && isUsbName(*name)) {
            // The same list the opening chose from, read again: the notes
            // concern the device itself.
            const std::vector<PortInfo> chosen = matchingPorts(presentPorts(), parseUsbIdentity(*name));
            // The notes are written only when exactly one port matches.
            if (chosen.size() == 1) {
                err << renderNotes({{"note", *name + " is " + chosen[0].device}}, linePrefix);
                err << renderNotes(openedPortNotes(chosen[0].device), linePrefix);
            }
        } else if (name && isSlotName(*name)) {
            try {
                const PortInfo chosen = resolveSlotPort(presentPorts(), *name);
                err << renderNotes({{"note", *name + " is " + chosen.device}}, linePrefix);
                err << renderNotes(openedPortNotes(chosen.device), linePrefix);
            } catch (const PortError&) {
                // gone since the opening: the upload's own failure tells
            }
        } else if (name) {
            // A plain port name gets the notes for the name itself.
            err << renderNotes(openedPortNotes(*name), linePrefix);
        }
        if (trace) {
            // The trace wraps the port after the notes; each traced line gets the line prefix and
            // "trace: ".
            port = tracedPort(std::move(port), clock,
                              [&err](const std::string& line) { err << linePrefix << "trace: " << line << '\n'; });
        }
        return port;
    };
    return context;
}

void reportEarlyFailure(std::exception_ptr caught, std::ostream& err) {
    // failureOf turns the caught exception into a Failure, which is shown like an upload's.
    err << renderFailure(failureWords(failureOf(caught)), linePrefix);
}

void printPorts(std::ostream& out, const std::vector<PortInfo>& ports) {
    // An empty list prints one line; otherwise there is one line per port, flushed before return.
    if (ports.empty()) {
        out << "No serial ports found.\n";
    }
    for (const PortInfo& port : ports) {
        out << describePort(port) << '\n';
    }
    out.flush();
}

}  // namespace boardflash
