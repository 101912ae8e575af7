#include "transfer/observer.h"

#include <algorithm>

namespace boardflash {

bool beginsWithTelnet(const Bytes& start) {
    return start.size() == 2 && start[0] == 0xFF && start[1] >= 0xFB && start[1] <= 0xFE;
}

// The same port, seen by the observer; nothing on the wire changes.
Port observed(const Port& port, Observer& observer) {
    // The first bytes the port ever gave, read or dropped before a frame: a
    // server's telnet negotiation arrives before the first frame goes out.
    const auto noteStart = [&observer](const Bytes& got) {
        for (std::size_t i = 0; i < got.size() && observer.streamStart.size() < 2; ++i) {
            observer.streamStart.push_back(got[i]);
        }
    };
    return Port{
        [&port, &observer](const Bytes& bytes) {
            ++observer.writes;
            ++observer.stepWrites;
            if (observer.stepWrites > 1 && observer.resent) {
                observer.resent();
            }
            observer.received.clear();
            observer.receivedCut = false;
            port.write(bytes);
        },
        [&port, &observer, noteStart](std::size_t n) {
            Bytes got = port.read(n);
            noteStart(got);
            Bytes& kept = observer.received;
            kept.insert(kept.end(), got.begin(), got.end());
            if (kept.size() > receivedKept) {
                kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(receivedKept));
                observer.receivedCut = true;
            }
            return got;
        },
        [&port, noteStart]() -> Bytes {
            Bytes dropped = port.discard ? port.discard() : Bytes{};
            noteStart(dropped);
            return dropped;
        },
    };
}

namespace {

// "NO\r\n" as a line of its own among what came: where it begins the kept
// bytes (when nothing was cut off before them) or follows a line feed.
bool refusalLine(const Bytes& got, bool cut) {
    static const Bytes no{'N', 'O', '\r', '\n'};
    for (std::size_t at = 0; at + no.size() <= got.size(); ++at) {
        const bool lineStart = at == 0 ? !cut : got[at - 1] == '\n';
        if (lineStart && std::equal(no.begin(), no.end(), got.begin() + static_cast<std::ptrdiff_t>(at))) {
            return true;
        }
    }
    return false;
}

}  // namespace

Failure caughtFailure(std::exception_ptr caught, const Observer& observer, const Bytes& boardName) {
    Failure failure = failureOf(caught);
    failure.step = observer.step;
    failure.received = observer.received;
    failure.receivedCut = observer.receivedCut;
    failure.refusals = std::max({failure.refusals, observer.stepWrites - 1, 0});
    if (failure.timedOut && observer.awaitsEcho) {
        failure.expected = boardName;
        // The loader's refusal, not another board's name: it is there, and
        // would not take the identify frame.
        failure.identifyRefused = refusalLine(observer.received, observer.receivedCut);
    }
    failure.telnetAtStart = beginsWithTelnet(observer.streamStart);
    return failure;
}

}  // namespace boardflash
