/*
 * Turns an upload's outcome into the lines boardflash writes to its error stream: a failure line
 * with what was expected and received, hint lines picked by the kind of failure, and a closing
 * line of figures. failureHints reads the present ports again when a USB identity matched none or
 * several, so its hints describe the machine at that moment. verboseEnvironment wraps an
 * Environment's callbacks with these renderers, and wraps its port opener with notes on the opened
 * device and, on request, a trace. Every line starts with the same prefix, which station_run's
 * code strips and replaces.
 */
#include "cli/diagnostics.h"

#include <algorithm>
#include <cstdio>

#include "platform/usb_identity.h"
#include "protocol/bytes_text.h"
#include "protocol/port_trace.h"

namespace boardflash {

namespace {

const std::string prefix = "boardflash: ";

// An echo that is a plain line of text names the board that answered.
bool looksLikeName(const Bytes& received) {
    // At least one byte must precede the closing CR LF: "Board1\r\n" qualifies, while a bare
    // "\r\n" does not.
    if (received.size() < 3 || received[received.size() - 2] != '\r' || received.back() != '\n') {
        return false;
    }
    // Every byte before the CR LF must be printable; a control byte or DEL makes the reply line
    // noise, not a name.
    for (std::size_t i = 0; i + 2 < received.size(); ++i) {
        if (received[i] < 0x20 || received[i] == 0x7F) {
            return false;
        }
    }
    return true;
}

std::vector<Note> replyHints(const Failure& failure) {
    const bool nothing = failure.received.empty();
    // An expected value means an echo was awaited, as opposed to an OK or NO reply.
    if (failure.expected) {
        if (nothing) {
            return {{"hint", "no echo: check that the board is connected to this port, powered and in its loader, "
                             "and that --baud is the loader's speed"}};
        }
        // A cut reply has lost its start, so it is never offered as the board's name.
        if (looksLikeName(failure.received) && !failure.receivedCut) {
            // Drops the CR LF: "Board1\r\n" becomes Board1.
            const Bytes name(failure.received.begin(), failure.received.end() - 2);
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
        lines.push_back({"hint", "  " + describePort(port)});
    }
    return lines;
}

// A port chosen by USB identity that no port present has: the USB ports that
// are there, each with the identity that chooses it.
std::vector<Note> noMatchHints(const std::vector<PortInfo>& present) {
    std::vector<PortInfo> usb;
    for (const PortInfo& port : present) {
        // Only ports with a USB identity can be chosen by one, so the others are left out of the
        // list.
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

// Several ports fit: never one of them at random. Each of them, and how to
// name just one.
std::vector<Note> ambiguityHints(const Failure& failure, const std::vector<PortInfo>& present) {
    std::vector<PortInfo> candidates;
    for (const std::string& name : failure.candidates) {
        const auto known = std::find_if(present.begin(), present.end(),
                                        [&name](const PortInfo& port) { return port.device == name; });
        // A candidate missing from the list read now, gone since the choice was made, is still
        // shown by its device name alone.
        PortInfo unknown;
        unknown.device = name;
        candidates.push_back(known != present.end() ? *known : unknown);
    }
    std::vector<Note> hints{{"hint", "the ports that match:"}};
    const std::vector<Note> lines = portLines(candidates);
    hints.insert(hints.end(), lines.begin(), lines.end());
    std::vector<std::string> serials;
    std::string identities;
    // Collects each distinct non-empty serial number once, along with its identity text.
    for (const PortInfo& port : candidates) {
        if (!port.serialNumber.empty() &&
            std::find(serials.begin(), serials.end(), port.serialNumber) == serials.end()) {
            serials.push_back(port.serialNumber);
            identities += (identities.empty() ? "" : ", ") + usbIdentityText(port);
        }
    }
    // The serial advice is given only when every candidate has a serial of its own. Two adapters
    // with serials A and B get both identities listed; two with no serial, or with the same one,
    // fall through to choosing by name.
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

}  // namespace

std::vector<Note> failureHints(const Failure& failure) {
    // The checks run in this order, and the first that applies alone gives the hints. The two USB
    // cases read the port list again at this point.
    if (isUsbName(failure.port) && failure.fault == PortFault::notFound) {
        return noMatchHints(presentPorts());
    }
    if (isUsbName(failure.port) && failure.fault == PortFault::ambiguous) {
        return ambiguityHints(failure, presentPorts());
    }
    if (failure.timedOut) {
        return replyHints(failure);
    }
    if (failure.fault == PortFault::badSpeed) {
        return {{"hint", "give --baud as a whole number of baud, such as 115200"}};
    }
    // Other port faults get hints only when a port name is known; everything else gets no hint.
    if (failure.fault != PortFault::other && !failure.port.empty()) {
        return portHints(failure.fault, failure.port);
    }
    return {};
}

std::string renderFailure(const Failure& failure, const std::vector<Note>& notes) {
    // For a step named sync, reason timed out, an expected name and no reply, the line reads:
    // boardflash: error: sync: timed out; expected followed by the quoted name, then ", nothing
    // came".
    std::string line = prefix + "error: " + (failure.step.empty() ? "" : failure.step + ": ") + failure.reason;
    if (failure.expected) {
        line += "; expected " + quoted(*failure.expected);
    }
    if (!failure.received.empty()) {
        // After an expected value the separator is a comma, otherwise a semicolon. A cut reply is
        // marked with how many of its last bytes were kept.
        line += std::string(failure.expected ? ", " : "; ") + "received " +
                (failure.receivedCut ? "(last " + std::to_string(failure.received.size()) + " bytes) " : "") +
                quoted(failure.received);
    } else if (failure.timedOut) {
        line += std::string(failure.expected ? ", " : "; ") + "nothing came";
    }
    // Refusals read as 1 time, or 3 times, before.
    if (failure.refusals > 0) {
        line += "; the board refused the frame " + std::to_string(failure.refusals) +
                (failure.refusals == 1 ? " time" : " times") + " before";
    }
    return line + "\n" + renderNotes(notes);
}

std::string renderNotes(const std::vector<Note>& notes) {
    std::string text;
    for (const Note& note : notes) {
        text += prefix + note.kind + ": " + note.text + "\n";
    }
    return text;
}

std::string renderFigures(const UploadFigures& figures) {
    const auto counted = [](long long n, const char* what) {
        // Adds an s for every count but 1: 1 byte, 0 bytes, 2 data frames.
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    char numbers[64];
    // A zero duration gives a rate of 0 instead of dividing by zero; 1,000,000 bytes in 10 s
    // prints 100000 bytes/s.
    const double rate = figures.seconds > 0 ? static_cast<double>(figures.bytes) / figures.seconds : 0;
    std::snprintf(numbers, sizeof numbers, "%.2f s, %.0f bytes/s", figures.seconds, rate);
    return prefix + "done: " + counted(static_cast<long long>(figures.bytes), "byte") + " in " +
           counted(figures.dataFrames, "data frame") + ", " + counted(figures.framesResent, "frame") + " resent, " +
           numbers + "\n";
}

Environment verboseEnvironment(Environment env, std::ostream& err, bool trace) {
    env.noteFailure = [&err](const Failure& failure) { err << renderFailure(failure, failureHints(failure)); };
    env.noteDone = [&err](const UploadFigures& figures) { err << renderFigures(figures); };
    // The previous opener and the clock are captured by copy, and err by reference, so the stream
    // must outlive every open.
    env.openPort = [open = env.openPort, clock = env.clock, &err, trace](const Text& name, const Text& baud) {
        // Opening comes first, so if it throws no note is written.
        Port port = open(name, baud);
        if (name && isUsbName(*name)) {
            // The same list the opening chose from, read again: the notes
            // concern the device itself.
            const std::vector<PortInfo> chosen = matchingPorts(presentPorts(), parseUsbIdentity(*name));
            // Notes are written only when exactly one present port matches the identity.
            if (chosen.size() == 1) {
                err << renderNotes({{"note", *name + " is " + chosen[0].device}});
                err << renderNotes(openedPortNotes(chosen[0].device));
            }
        } else if (name) {
            err << renderNotes(openedPortNotes(*name));
        }
        if (trace) {
            // Tracing wraps the port after the notes are written, and each traced line goes to err
            // with the trace prefix.
            port = tracedPort(std::move(port), clock,
                              [&err](const std::string& line) { err << prefix << "trace: " << line << '\n'; });
        }
        return port;
    };
    return env;
}

void reportEarlyFailure(std::exception_ptr caught, std::ostream& err) {
    const Failure failure = failureOf(caught);
    err << renderFailure(failure, failureHints(failure));
}

void printPorts(std::ostream& out, const std::vector<PortInfo>& ports) {
    // An empty list prints only this line, since the loop below then writes nothing.
    if (ports.empty()) {
        out << "No serial ports found.\n";
    }
    for (const PortInfo& port : ports) {
        out << describePort(port) << '\n';
    }
    out.flush();
}

}  // namespace boardflash
