// virtual-board: a board's loader on a pseudo-terminal, for people and
// scripts. Prints the port path, serves, and exits once the host has closed
// the port (or on SIGINT/SIGTERM).
#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "virtual_board.h"

namespace {

// The value follows the last colon, since "data:K" selectors carry one too.
std::pair<std::string, std::string> splitSelector(const std::string& arg, const std::string& option) {
    const auto colon = arg.rfind(':');
    if (colon == std::string::npos) throw CLI::ValidationError(option, "expected SEL:VALUE, got '" + arg + "'");
    return {arg.substr(0, colon), arg.substr(colon + 1)};
}

int parseCount(const std::string& text, const std::string& option) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        throw CLI::ValidationError(option, "count must be a non-negative integer, got '" + text + "'");
    }
    return std::stoi(text);
}

std::string parseHex(const std::string& text, const std::string& option) {
    auto nibble = [&](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw CLI::ValidationError(option, "bad hex '" + text + "'");
    };
    if (text.size() % 2 != 0) throw CLI::ValidationError(option, "odd number of hex digits in '" + text + "'");
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        bytes.push_back(static_cast<char>(nibble(text[i]) * 16 + nibble(text[i + 1])));
    }
    return bytes;
}

template <class Bytes>
std::string toHex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (auto byte : bytes) {
        const auto b = static_cast<unsigned char>(byte);
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Plays a board's loader on a pseudo-terminal. Prints the port path, then serves until the host "
                 "closes the port.\nSEL is identify, size, begin, data:K (K-th data frame, from 1) or end."};
    vboard::Script script;
    std::string logPath;
    std::string vanish;
    std::vector<std::string> refusals, silent, replies, rates;
    std::optional<std::uint64_t> faultSeed;
    std::size_t sessions = 1;
    app.add_option("--name", script.name, "Name the board answers to the identify frame")->capture_default_str();
    app.add_option("--out", script.imagePath, "Write the received image here when the end frame is accepted");
    app.add_option("--log", logPath, "Write a line per frame: selector, frame hex, reply hex ('-' if none)");
    app.add_option("--link", script.linkPath, "Create a symlink to the port here, removed on exit");
    app.add_option("--refuse", refusals, "Answer NO to SEL the first COUNT times")->type_name("SEL:COUNT");
    app.add_option("--silent", silent, "Never answer SEL")->type_name("SEL");
    app.add_option("--reply", replies, "Answer SEL with these raw bytes instead")->type_name("SEL:HEX");
    app.add_option("--vanish", vanish, "Close the pty, unanswered, when SEL arrives")->type_name("SEL");
    app.add_option("--faults", faultSeed,
                   "Misbehave at random in the first session, the same way for the same SEED; "
                   "with --link a vanished board is plugged back in under the link")
        ->type_name("SEED");
    app.add_option("--fault-rate", rates, "Chance per frame of one fault: refuse, garbage, noise, split, delay, "
                                          "late, stall, duplicate or vanish")
        ->type_name("NAME=P");
    app.add_option("--sessions", sessions, "Exit once the host has closed the port this many times")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    CLI11_PARSE(app, argc, argv);

    try {
        for (const auto& arg : refusals) {
            auto [selector, count] = splitSelector(arg, "--refuse");
            script.refuse[selector] = parseCount(count, "--refuse");
        }
        for (const auto& arg : replies) {
            auto [selector, hex] = splitSelector(arg, "--reply");
            script.reply[selector] = parseHex(hex, "--reply");
        }
        script.silent.insert(silent.begin(), silent.end());
        if (!rates.empty() && !faultSeed) throw CLI::ValidationError("--fault-rate", "needs --faults");
        if (faultSeed) script.faults = vboard::FaultSettings{*faultSeed, {}};
        for (const auto& arg : rates) {
            const auto equals = arg.find('=');
            std::size_t used = 0;
            double value = -1;
            try {
                value = std::stod(arg.substr(equals == std::string::npos ? arg.size() : equals + 1), &used);
            } catch (const std::exception&) {
            }
            if (equals == std::string::npos || used != arg.size() - equals - 1) {
                throw CLI::ValidationError("--fault-rate", "expected NAME=P, got '" + arg + "'");
            }
            try {
                vboard::setRate(script.faults->rates, arg.substr(0, equals), value);
            } catch (const std::invalid_argument& e) {
                throw CLI::ValidationError("--fault-rate", e.what());
            }
        }
        if (!vanish.empty()) script.vanishAt = vanish;
    } catch (const CLI::Error& e) {
        return app.exit(e);
    }

    // Blocked before the board thread exists, so it inherits the mask and
    // only the waiter below ever takes these signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        std::ofstream log;
        std::mutex logMu;  // the board thread and this one both write
        if (!logPath.empty()) {
            log.open(logPath);
            if (!log) throw std::runtime_error("open " + logPath + ": " + std::strerror(errno));
            script.onAnswer = [&](const vboard::Exchange& x) {
                std::lock_guard lock(logMu);
                log << x.selector << ' ' << toHex(x.bytes) << ' ' << (x.reply ? toHex(*x.reply) : "-") << std::endl;
            };
            script.onFault = [&](const std::string& selector, const std::string& plan) {
                std::lock_guard lock(logMu);
                log << "fault " << selector << ' ' << plan << std::endl;
            };
        }
        vboard::VirtualBoard board(std::move(script));
        std::cout << board.portPath() << std::endl;

        std::thread waiter([&] {
            int signal = 0;
            sigwait(&stopSignals, &signal);
            board.stop();
        });
        for (std::size_t n = 1; n <= sessions && board.error().empty(); ++n) {
            while (!board.waitSessions(n, 3600)) {
            }
            if (board.sessions() < n) break;  // stopped
            if (log.is_open() && faultSeed) {
                std::lock_guard lock(logMu);
                log << "session " << n << " over" << std::endl;
            }
        }
        // Release the waiter if no signal came; harmless if one already did.
        pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();

        if (const std::string error = board.error(); !error.empty()) {
            std::cerr << "virtual-board: " << error << '\n';
            return 1;
        }
        return 0;
    } catch (const std::invalid_argument& e) {
        std::cerr << "virtual-board: " << e.what() << '\n';
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "virtual-board: " << e.what() << '\n';
        return 1;
    }
}
