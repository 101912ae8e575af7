#include "protocol/replies.h"

#include <array>

#include "protocol/reply_lines.h"

namespace boardflash {

namespace {

const std::array<Bytes, 2> statusReplies{Bytes{'O', 'K', '\r', '\n'}, Bytes{'N', 'O', '\r', '\n'}};

// Each wait has one deadline, checked before every read; a read that began in
// time may still deliver the reply.
void checkDeadline(const Clock& clock, double start, const char* what) {
    if (clock.now() - start > replyDeadline) {
        throw ReplyTimeout(std::string("no ") + what + " from the board within 8 s");
    }
}

// Reads the stream since the frame went out until one of the replies stands
// in it as a line of its own, and returns which. Each read asks for no more
// bytes than could complete a reply, so a reply that arrives whole is taken at
// once, and nothing after it is read: noise before it, in any pieces, shifts
// nothing.
std::size_t awaitReply(const Port& port, const Clock& clock, std::span<const Bytes> wanted, const char* what) {
    const double start = clock.now();
    ReplyStream stream;
    for (;;) {
        checkDeadline(clock, start, what);
        const std::size_t asked = bytesToCompleteReply(stream, wanted);
        const Bytes got = port.read(asked);
        if (const std::optional<std::size_t> reply = takeReplyBytes(stream, got, wanted)) {
            return *reply;
        }
        // The pause is for a line gone quiet. A read that came back full may
        // have more behind it, the reply among it: pausing after every few
        // bytes of a board's chatter would let the deadline pass with the
        // reply already there.
        if (got.size() < asked) {
            clock.sleep(mismatchPause);
        }
    }
}

}  // namespace

RefusedTooLong::RefusedTooLong(int count, double over)
    : std::runtime_error("the board kept refusing the frame for more than 60 s"), refusals(count), seconds(over) {}

void writeFrame(const Port& port, const Bytes& frame) {
    if (port.discard) {
        port.discard();
    }
    port.write(frame);
}

void waitBoardEcho(const Port& port, const Clock& clock, const Bytes& boardName) {
    const Bytes wanted[] = {boardName};
    awaitReply(port, clock, wanted, "board echo");
}

bool judgmentRecvStatus(const Port& port, const Clock& clock) {
    return awaitReply(port, clock, statusReplies, "OK or NO reply") == 0;
}

// A board that erases flash may refuse a frame for some seconds; one that
// refuses every copy for a minute receives it damaged every time, and would
// otherwise hold the upload for ever.
void sendConfirmed(const Port& port, const Clock& clock, const Bytes& frame) {
    const double start = clock.now();
    int refusals = 0;
    writeFrame(port, frame);
    while (!judgmentRecvStatus(port, clock)) {
        ++refusals;
        if (const double seconds = clock.now() - start; seconds > refusalBound) {
            throw RefusedTooLong(refusals, seconds);
        }
        writeFrame(port, frame);
        clock.sleep(resendPause);
    }
}

}  // namespace boardflash
