// A scripted serial line and clock: every write is recorded, replies are
// queued by a script (a discard drops what is queued and not yet read), and
// time only moves when the code under test reads or
// sleeps, so an 8 s deadline costs nothing.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/port.h"

namespace boardflash::testing {

inline Bytes bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

struct FakeLine {
    double now = 100.0;             // arbitrary start, so no code can rely on a zero clock
    std::vector<Bytes> writes;      // each write, in order
    std::deque<std::uint8_t> incoming;
    double readCost = 0.0;          // time a read takes when its bytes are there
    // Called after each write with the frame and its index in `writes`;
    // whatever it returns becomes readable at once.
    std::function<Bytes(const Bytes& frame, std::size_t index)> respond;
    std::function<void(double seconds)> onSleep;  // sees every pause before time moves
    int discards = 0;               // how often the waiting input was dropped

    Port port() {
        return Port{
            [this](const Bytes& frame) {
                writes.push_back(frame);
                if (respond) {
                    const Bytes reply = respond(frame, writes.size() - 1);
                    incoming.insert(incoming.end(), reply.begin(), reply.end());
                }
            },
            [this](std::size_t n) {
                Bytes got;
                while (got.size() < n && !incoming.empty()) {
                    got.push_back(incoming.front());
                    incoming.pop_front();
                }
                // A short read waited out its whole window.
                now += got.size() == n ? readCost : 1.0;
                return got;
            },
            [this] {
                ++discards;
                Bytes dropped(incoming.begin(), incoming.end());
                incoming.clear();
                return dropped;
            },
        };
    }

    Clock clock() {
        return Clock{
            [this] { return now; },
            [this](double seconds) {
                if (onSleep) {
                    onSleep(seconds);
                }
                now += seconds;
            },
        };
    }
};

}  // namespace boardflash::testing
