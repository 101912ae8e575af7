#include "cli/diagnostics.h"

#include <cstdio>

#include "protocol/bytes_text.h"
#include "protocol/port_trace.h"

namespace boardflash {

namespace {

const std::string prefix = "boardflash: ";

// An echo that is a plain line of text names the board that answered.
bool looksLikeName(const Bytes& received) {
    if (received.size() < 3 || received[received.size() - 2] != '\r' || received.back() != '\n') {
        return false;
    }
    for (std::size_t i = 0; i + 2 < received.size(); ++i) {
        if (received[i] < 0x20 || received[i] == 0x7F) {
            return false;
        }
    }
    return true;
}

std::vector<Note> replyHints(const Failure& failure) {
    const bool nothing = failure.received.empty();
    if (failure.expected) {
        if (nothing) {
            return {{"hint", "no echo: check that the board is connected to this port, powered and in its loader, "
                             "and that --baud is the loader's speed"}};
        }
        if (looksLikeName(failure.received) && !failure.receivedCut) {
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

}  // namespace

std::vector<Note> failureHints(const Failure& failure) {
    if (failure.refusingSeconds > 0) {
        return {{"hint", "a board that refuses every copy of a frame receives it damaged: try a lower --baud "
                         "(and the loader's speed to match), a shorter or shielded cable, and check the wiring "
                         "and ground between adapter and board"}};
    }
    if (failure.timedOut) {
        return replyHints(failure);
    }
    if (failure.fault == PortFault::badSpeed) {
        return {{"hint", "give --baud as a whole number of baud, such as 115200"}};
    }
    if (failure.fault != PortFault::other && !failure.port.empty()) {
        return portHints(failure.fault, failure.port);
    }
    return {};
}

std::string renderFailure(const Failure& failure, const std::vector<Note>& notes) {
    std::string line = prefix + "error: " + (failure.step.empty() ? "" : failure.step + ": ") + failure.reason;
    if (failure.expected) {
        line += "; expected " + quoted(*failure.expected);
    }
    if (!failure.received.empty()) {
        line += std::string(failure.expected ? ", " : "; ") + "received " +
                (failure.receivedCut ? "(last " + std::to_string(failure.received.size()) + " bytes) " : "") +
                quoted(failure.received);
    } else if (failure.timedOut) {
        line += std::string(failure.expected ? ", " : "; ") + "nothing came";
    }
    if (failure.refusals > 0 && failure.refusingSeconds > 0) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", failure.refusingSeconds);
        line += "; refused " + std::to_string(failure.refusals) + (failure.refusals == 1 ? " time" : " times") +
                " in " + seconds;
    } else if (failure.refusals > 0) {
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
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    char numbers[64];
    const double rate = figures.seconds > 0 ? static_cast<double>(figures.bytes) / figures.seconds : 0;
    std::snprintf(numbers, sizeof numbers, "%.2f s, %.0f bytes/s", figures.seconds, rate);
    return prefix + "done: " + counted(static_cast<long long>(figures.bytes), "byte") + " in " +
           counted(figures.dataFrames, "data frame") + ", " + counted(figures.framesResent, "frame") + " resent, " +
           numbers + "\n";
}

Environment verboseEnvironment(Environment env, std::ostream& err, bool trace) {
    env.noteFailure = [&err](const Failure& failure) { err << renderFailure(failure, failureHints(failure)); };
    env.noteDone = [&err](const UploadFigures& figures) { err << renderFigures(figures); };
    env.openPort = [open = env.openPort, clock = env.clock, &err, trace](const Text& name, const Text& baud) {
        Port port = open(name, baud);
        if (name) {
            err << renderNotes(openedPortNotes(*name));
        }
        if (trace) {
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
    if (ports.empty()) {
        out << "No serial ports found.\n";
    }
    for (const PortInfo& port : ports) {
        out << describePort(port) << '\n';
    }
    out.flush();
}

}  // namespace boardflash
