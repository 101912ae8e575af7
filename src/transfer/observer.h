// What the upload's exchange is doing, so that a failure can say where it
// happened and what the board sent instead of the answer awaited.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "protocol/port.h"
#include "transfer/events.h"
#include "transfer/failure.h"

namespace boardflash {

// Where the exchange stands; download moves it on at every frame.
// IAC followed by WILL, WONT, DO or DONT: a telnet server opening its
// negotiation, where raw bytes from the board were expected.
bool beginsWithTelnet(const Bytes& start);

struct Observer {
    std::string step = "opening the port";
    int frames = 0;      // distinct frames begun
    int writes = 0;      // frames written, resends included
    int stepWrites = 0;  // writes of the current frame
    int dataFrames = 0;
    bool awaitsEcho = false;
    Bytes received;      // since the current frame last went out
    bool receivedCut = false;
    Bytes streamStart;   // the first bytes the port ever gave, up to 2
    bool rawRemote = false;  // a socket:// port, which must not carry telnet
    Stage stage = Stage::identifying;
    std::uint64_t frame = 0;       // the data frame's number, 0 for the other frames
    std::function<void()> resent;  // told before a frame goes again after a refusal

    // A pause after an answer: a failure in it is the pause's, not the frame's.
    void pause(std::string what) {
        step = std::move(what);
        awaitsEcho = false;
        stepWrites = 0;
        received.clear();
        receivedCut = false;
    }

    void begin(std::string what, bool echo = false) {
        step = std::move(what);
        awaitsEcho = echo;
        ++frames;
        stepWrites = 0;
        received.clear();
        receivedCut = false;
    }
};

// The same port, seen by the observer; nothing on the wire changes. Both must
// outlive the port returned.
Port observed(const Port& port, Observer& observer);

// The cause of a caught failure, with the step and bytes the observer saw.
Failure caughtFailure(std::exception_ptr caught, const Observer& observer, const Bytes& boardName);

}  // namespace boardflash
