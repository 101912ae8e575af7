// Waiting for the board's answers and sending a frame until it is taken.
#pragma once

#include <stdexcept>

#include "protocol/port.h"

namespace boardflash {

inline constexpr double replyDeadline = 8.0;    // seconds from the start of one wait
inline constexpr double mismatchPause = 0.010;  // after a read that was not a reply
inline constexpr double resendPause = 0.010;    // after a refused frame went again
inline constexpr double refusalBound = 60.0;    // seconds one frame may be refused without pause

// The board refused every copy of one frame for longer than refusalBound.
struct RefusedTooLong : std::runtime_error {
    RefusedTooLong(int count, double over);
    int refusals;
    double seconds;  // from the frame's first write to its last refusal
};

// Drops the input that waits, then writes the frame.
void writeFrame(const Port& port, const Bytes& frame);

// Returns once `boardName` (the name plus CR LF) arrives as a line of its own.
void waitBoardEcho(const Port& port, const Clock& clock, const Bytes& boardName);

// True for "OK\r\n", false for "NO\r\n", each as a line of its own; other
// bytes are passed over.
bool judgmentRecvStatus(const Port& port, const Clock& clock);

// Writes the frame and writes it again after every refusal until it is
// accepted, or until the board has refused it for longer than refusalBound.
void sendConfirmed(const Port& port, const Clock& clock, const Bytes& frame);

}  // namespace boardflash
