// Waiting for the board's answers and sending a frame until it is taken.
#pragma once

#include "protocol/port.h"

namespace boardflash {

inline constexpr double replyDeadline = 8.0;    // seconds from the start of one wait
inline constexpr double mismatchPause = 0.010;  // after a read that was not a reply
inline constexpr double resendPause = 0.010;    // after a refused frame went again

// Returns once exactly `boardName` (the name plus CR LF) arrives in one read.
void waitBoardEcho(const Port& port, const Clock& clock, const Bytes& boardName);

// True for "OK\r\n", false for "NO\r\n"; anything else is dropped and read again.
bool judgmentRecvStatus(const Port& port, const Clock& clock);

// Writes the frame and writes it again after every refusal until it is accepted.
void sendConfirmed(const Port& port, const Clock& clock, const Bytes& frame);

}  // namespace boardflash
