// virtual-board: a board's loader on a pseudo-terminal, for people and
// scripts. Prints the port path, serves, and exits once the host has closed
// the port (or on SIGINT/SIGTERM). With --serve it goes on: every session
// after a close gets a fresh board on a new pseudo-terminal, whose path is
// printed and to which --link then points.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <unistd.h>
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

// Points the link at the new port in one step (a new link renamed over the
// old one), so that a server opening the link never finds it missing.
void relink(const std::string& link, const std::string& target) {
    const std::string fresh = link + ".new";
    ::unlink(fresh.c_str());
    if (::symlink(target.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), link.c_str()) != 0) {
        throw std::runtime_error("link " + link + ": " + std::strerror(errno));
    }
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
    app.add_option("--name", script.name, "Name the board answers to the identify frame")->capture_default_str();
    app.add_option("--out", script.imagePath, "Write the received image here when the end frame is accepted");
    app.add_option("--log", logPath, "Write a line per frame: selector, frame hex, reply hex ('-' if none)");
    app.add_option("--link", script.linkPath, "Create a symlink to the port here, removed on exit");
    app.add_option("--refuse", refusals, "Answer NO to SEL the first COUNT times")->type_name("SEL:COUNT");
    app.add_option("--silent", silent, "Never answer SEL")->type_name("SEL");
    app.add_option("--reply", replies, "Answer SEL with these raw bytes instead")->type_name("SEL:HEX");
    app.add_option("--vanish", vanish, "Close the pty, unanswered, when SEL arrives")->type_name("SEL");
    app.add_option("--present", script.presentPath,
                   "The board is on the pins only while FILE exists; once it took an image it runs it and answers "
                   "nothing until FILE is made again")
        ->type_name("FILE");
    bool serve = false;
    app.add_flag("--serve", serve,
                 "Keep serving: after each close, a fresh board on a new pty (its path printed, --link moved to it)");
    app.add_option("--faults", faultSeed,
                   "Misbehave at random, the same way for the same SEED; with --serve only the first board does")
        ->type_name("SEED");
    app.add_option("--fault-rate", rates, "Chance per frame of one fault: refuse, garbage, noise, split, delay, "
                                          "late, stall, duplicate or vanish")
        ->type_name("NAME=P");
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
        if (!vanish.empty()) script.vanishAt = vanish;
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
        std::mutex logMu;  // board threads and this one all write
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
        // With --serve the link outlives every board, so it is kept here.
        const std::string link = serve ? std::exchange(script.linkPath, {}) : std::string();
        std::mutex mu;
        vboard::VirtualBoard* current = nullptr;  // guarded by mu
        bool stopping = false;                    // guarded by mu
        std::thread waiter([&] {
            int signal = 0;
            sigwait(&stopSignals, &signal);
            std::lock_guard lock(mu);
            stopping = true;
            if (current != nullptr) current->stop();
        });
        int status = 0;
        std::unique_ptr<vboard::VirtualBoard> previous;
        try {
            for (int session = 1;; ++session) {
                auto board = std::make_unique<vboard::VirtualBoard>(script);
                script.faults.reset();  // the boards after the first behave
                std::cout << board->portPath() << std::endl;
                if (!link.empty()) relink(link, board->portPath());
                previous.reset();  // only now: the link never points at a closed port
                if (session > 1 && faultSeed && log.is_open()) {
                    // Only now: a host that waits for this line finds the link at the new board.
                    std::lock_guard lock(logMu);
                    log << "session " << session - 1 << " over" << std::endl;
                }
                {
                    std::lock_guard lock(mu);
                    if (stopping) break;
                    current = board.get();
                }
                while (!board->waitClosed(3600)) {
                }
                {
                    std::lock_guard lock(mu);
                    current = nullptr;
                }
                if (const std::string error = board->error(); !error.empty()) {
                    std::cerr << "virtual-board: " << error << '\n';
                    status = 1;
                    break;
                }
                std::lock_guard lock(mu);
                if (!serve || stopping) break;
                previous = std::move(board);
            }
        } catch (...) {
            pthread_kill(waiter.native_handle(), SIGTERM);
            waiter.join();
            if (!link.empty()) ::unlink(link.c_str());
            throw;
        }
        // Release the waiter if no signal came; harmless if one already did.
        pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
        if (!link.empty()) ::unlink(link.c_str());
        return status;
    } catch (const std::invalid_argument& e) {
        std::cerr << "virtual-board: " << e.what() << '\n';
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "virtual-board: " << e.what() << '\n';
        return 1;
    }
}
