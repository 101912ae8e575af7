// A board's loader played on a Linux pseudo-terminal, so boardflash can be
// exercised end to end without hardware. The host program is given
// portPath() and talks to it exactly as it would to a serial port.
#pragma once

#include <termios.h>

#include <atomic>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "faults.h"

namespace vboard {

// One frame received and what the board did about it, for session logs.
struct Exchange {
    std::string selector;
    std::vector<std::uint8_t> bytes;   // the frame exactly as it came over the wire
    std::optional<std::string> reply;  // nullopt: not answered (silent, or the board vanished)
};

// How the board misbehaves. Selectors: "identify", "size", "begin", "end",
// "data:K" (K-th data frame of the upload, 1-based; a resend keeps its K).
// An unknown selector is rejected with std::invalid_argument, so a typo in a
// test cannot silently turn into a well-behaved board.
//
// Only well-formed frames reach the script; a malformed one is always
// answered "NO\r\n". For a well-formed frame the first matching rule wins:
// vanishAt, silent, refuse (while its count lasts), then reply or the normal
// answer. The board takes a frame (appends data, counts it, ...) exactly when
// the answer it sends is "OK\r\n".
struct Script {
    std::string name = "Board1";               // echoed (plus "\r\n") to the identify frame
    std::map<std::string, int> refuse;         // selector -> answer "NO\r\n" this many times first
    std::set<std::string> silent;              // selectors never answered (the host times out)
    std::map<std::string, std::string> reply;  // selector -> these raw bytes instead of the normal answer
    std::optional<std::string> vanishAt;       // selector at whose arrival the board closes the pty
    std::string imagePath;                     // if set: the image is written here when the end frame is accepted
    std::string linkPath;                      // if set: a symlink to the slave, removed on stop
    // If set: the board sits on the pins only while this file exists; without
    // it every frame goes unanswered. Once it took a whole image the board runs
    // it and answers nothing until the file is removed and made again (another
    // board). `runningImage` is shared by the boards of one --serve run.
    std::string presentPath;
    std::shared_ptr<std::atomic<bool>> runningImage = std::make_shared<std::atomic<bool>>(false);
    std::function<void(const std::string& selector)> onFrame;  // board thread, before answering
    std::function<void(const Exchange&)> onAnswer;             // board thread, after answering
    // Faults at random, drawn from the seed frame by frame.
    std::optional<FaultSettings> faults;
    std::function<void(const std::string& selector, const std::string& plan)> onFault;  // board thread, every frame
};

struct Frame {
    std::uint8_t type;
    std::vector<std::uint8_t> payload;
    bool checkOk;
};

class VirtualBoard {
public:
    explicit VirtualBoard(Script script);  // opens the pty and starts serving on a thread
    // Serves the pty whose master side is `master` (a copy of it is taken):
    // one that another tool made, such as a device mock's.
    VirtualBoard(Script script, int master);
    ~VirtualBoard();
    VirtualBoard(const VirtualBoard&) = delete;
    VirtualBoard& operator=(const VirtualBoard&) = delete;

    const std::string& portPath() const;  // /dev/pts/N, the slave the host opens

    std::vector<std::uint8_t> wire() const;    // every byte received from the host, in order
    std::vector<Frame> frames() const;         // every complete frame parsed, resends and bad ones included
    std::vector<std::uint8_t> image() const;   // payloads of accepted data frames, concatenated
    std::optional<std::uint32_t> announcedSize() const;  // value of the last accepted size frame
    bool finished() const;                     // end frame accepted
    // The line's settings (speed, character format) as whoever holds the port
    // set them, read on the board's side; nothing once the board vanished.
    // A program that restores the settings on closing (ser2net does) shows
    // them only while it has the port open: read them from onFrame.
    std::optional<termios> lineSettings() const;

    // True once the end frame has been answered OK, or the host has closed the
    // port after writing to it, or the board stopped serving (vanished,
    // stop(), or an OS error); false on timeout.
    bool waitFinished(double seconds);
    // Like waitFinished but ignores the end frame: returns once the host has
    // closed the port (or the board stopped serving).
    bool waitClosed(double seconds);

    // Writes these bytes onto the line now, as a board that answered late
    // would: before the host opens the port, they wait in its input queue.
    void inject(const std::string& bytes);

    std::string error() const;  // why the board stopped serving on its own; empty if it did not
    void stop();                // idempotent; safe from any thread

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vboard
