// A board that misbehaves at random, reproducibly: from one seed the same
// sequence of faults strikes the same frames, whatever the clock says, so a
// run that went wrong can be played again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vboard {

// The chance per frame (0 to 1) that each fault strikes it. Faults of
// different kinds may strike the same frame.
struct FaultRates {
    double refuse = 0.03;     // NO instead of the answer; the frame is not kept
    double garbage = 0.005;   // a line that is no answer instead of it; the frame is not kept
    double noise = 0.03;      // chatter lines before the answer (the echo included)
    double split = 0.03;      // the answer in two pieces, a pause between (now and then past a read window)
    double delay = 0.03;      // the answer 50 ms to 2 s late
    double late = 0.002;      // the answer 8.5 to 9.5 s late, past the host's 8 s deadline
    double stall = 0.005;     // the board stops for 2 to 6 s before it answers
    double duplicate = 0.02;  // the answer sent twice
    double vanish = 0.002;    // the board is unplugged as the frame arrives, and plugged back
};

struct FaultSettings {
    std::uint64_t seed = 0;
    FaultRates rates;
};

// The names of the rates, in FaultRates' order; setRate sets one by name and
// throws std::invalid_argument for an unknown name or a value outside 0..1.
const std::vector<std::string>& faultNames();
void setRate(FaultRates& rates, const std::string& name, double value);

}  // namespace vboard

namespace vboard::detail {

// What the board does about one frame.
struct FaultPlan {
    double stall = 0;                    // seconds before anything else
    bool vanish = false;
    bool refuse = false;
    std::optional<std::string> garbage;  // sent instead of the answer
    std::string noise;                   // lines sent before the answer
    double delay = 0;                    // seconds before the noise and the answer
    double splitAt = 0;                  // 0: whole; else where the answer is cut, as a fraction
    double splitPause = 0;
    bool duplicate = false;

    // "none", or the faults in the order they act: "stall=2.31 refuse noise=2 split=0.50/0.120 ...".
    std::string describe() const;
};

// The plans of successive frames from a seed.
class FaultDice {
public:
    FaultDice(std::uint64_t seed, const FaultRates& rates);
    FaultPlan next();

private:
    double uniform();  // [0, 1)
    std::uint64_t state_;
    FaultRates rates_;
};

// One write of the board, after its pause.
struct Piece {
    double pause = 0;
    std::string bytes;
};

// The answer as the plan sends it. An empty answer (a silent board) stays
// silent: no noise and no copy announce it.
std::vector<Piece> delivery(const FaultPlan& plan, const std::string& answer);

}  // namespace vboard::detail
