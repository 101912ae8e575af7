#include "protocol/replies.h"

namespace boardflash {

namespace {

const Bytes okReply{'O', 'K', '\r', '\n'};
const Bytes noReply{'N', 'O', '\r', '\n'};

// Each wait has one deadline, checked before every read; a read that began in
// time may still deliver the reply.
void checkDeadline(const Clock& clock, double start, const char* what) {
    if (clock.now() - start > replyDeadline) {
        throw ReplyTimeout(std::string("no ") + what + " from the board within 8 s");
    }
}

}  // namespace

// The echo counts only as a line of its own: when other bytes came first, the
// last of them must end a line. Otherwise a board named "Rig-abc-Board1"
// would pass for "Board1" once its first eight bytes were dropped.
void waitBoardEcho(const Port& port, const Clock& clock, const Bytes& boardName) {
    const double start = clock.now();
    bool atLineStart = true;  // nothing dropped yet, or the dropped bytes ended with LF
    for (;;) {
        checkDeadline(clock, start, "board echo");
        const Bytes got = port.read(boardName.size());
        if (got == boardName && atLineStart) {
            return;
        }
        if (!got.empty()) {
            atLineStart = got.back() == '\n';
        }
        clock.sleep(mismatchPause);
    }
}

bool judgmentRecvStatus(const Port& port, const Clock& clock) {
    const double start = clock.now();
    for (;;) {
        checkDeadline(clock, start, "OK or NO reply");
        const Bytes reply = port.read(okReply.size());
        if (reply == okReply) {
            return true;
        }
        if (reply == noReply) {
            return false;
        }
        clock.sleep(mismatchPause);
    }
}

void sendConfirmed(const Port& port, const Clock& clock, const Bytes& frame) {
    port.write(frame);
    while (!judgmentRecvStatus(port, clock)) {
        port.write(frame);
        clock.sleep(resendPause);
    }
}

}  // namespace boardflash
