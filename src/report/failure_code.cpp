/*
 * Turns a Failure into the one code the --json stream carries, by checking its data in a fixed
 * order: a named cause wins first, then a refusal count, then a timeout, and only then the port
 * fault through portCode. Because of that order, a failure with cause other, refusingSeconds of 3
 * and timedOut set gives "refused", not a timeout code.
 */
#include "report/failure_code.h"

namespace boardflash {

namespace {

// Port faults that name no more precise code fall out of the switch to "port_error", and so does
// any value the switch does not list.
std::string_view portCode(const Failure& failure) {
    switch (failure.fault) {
        case PortFault::notGiven:
            return "no_port";
        case PortFault::notFound:
            return "port_not_found";
        case PortFault::inUse:
            return "port_busy";
        case PortFault::accessDenied:
            return "permission_denied";
        case PortFault::badSpeed:
            return "bad_speed";
        case PortFault::unreachable:
        case PortFault::notTelnet:
        case PortFault::noComPort:
        case PortFault::negotiation:
            return "connect_failed";
        // A server that closes the connection while the port is being set up
        // never gave a working port; later, the board went away.
        case PortFault::connectionLost:
            return failure.step == "opening the port" ? "connect_failed" : "vanished";
        case PortFault::gone:
            return "vanished";
        // Several ports fit a usb: name: the name itself cannot be used, like a
        // malformed one.
        case PortFault::ambiguous:
        case PortFault::badName:
        case PortFault::other:
            break;
    }
    return "port_error";
}

}  // namespace

std::string_view failureCode(const Failure& failure) {
    switch (failure.cause) {
        case Cause::interrupted:
            return "interrupted";
        case Cause::noImage:
            return "no_image";
        case Cause::imageNotFound:
            return "image_not_found";
        case Cause::imageUnreadable:
            return "image_unreadable";
        case Cause::noBoardName:
            return "no_board_name";
        case Cause::imageChanged:
            return "image_changed";
        case Cause::fetchFailed:
            return "fetch_failed";
        case Cause::imageDigestMismatch:
            return "image_digest_mismatch";
        case Cause::manifest:
            return "manifest_error";
        case Cause::beforeFailed:
            return "before_failed";
        case Cause::other:
            break;
    }
    // A board that kept refusing frames is told as refused even when the run also timed out, since
    // this test comes before the timeout's.
    if (failure.refusingSeconds > 0) {
        return "refused";
    }
    if (failure.timedOut) {
        // A timeout is split by what came back: a refused identify first, then nothing at all
        // (no_reply), then a reply that failure.expected marks as a known but different board
        // (wrong_board), else bad_reply.
        if (failure.identifyRefused) {
            return "identify_refused";
        }
        if (failure.received.empty()) {
            return "no_reply";
        }
        return failure.expected ? "wrong_board" : "bad_reply";
    }
    return portCode(failure);
}

}  // namespace boardflash
