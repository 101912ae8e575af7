// The seeded fault mode: the dice alone, then a board that uses them.
#include "faults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using vboard::FaultRates;
using vboard::detail::delivery;
using vboard::detail::FaultDice;
using vboard::detail::FaultPlan;
using vboard::detail::Piece;

// All nine rates are zero, in FaultRates' order, so no fault can strike.
FaultRates none() { return FaultRates{0, 0, 0, 0, 0, 0, 0, 0, 0}; }

// The described plans of the first count frames from one seed.
std::vector<std::string> plans(std::uint64_t seed, const FaultRates& rates, int count) {
    FaultDice dice(seed, rates);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(dice.next().describe());
    return out;
}

TEST(FaultDice, TheSameSeedStrikesTheSameFrames) {
    const FaultRates often{0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2};
    // The same seed gives the same 300 plans, and a neighbouring seed gives different ones.
    EXPECT_EQ(plans(42, often, 300), plans(42, often, 300));
    EXPECT_NE(plans(42, often, 300), plans(43, often, 300));
    // With every rate at zero, each plan is none.
    for (const std::string& plan : plans(42, none(), 1000)) ASSERT_EQ(plan, "none");
}

// Each rate is the chance per frame of its own fault; the others do not move it.
TEST(FaultDice, EachFaultStrikesAtItsRateWithinItsRange) {
    const int frames = 20000;
    for (const std::string& name : vboard::faultNames()) {
        // Only the named rate is 0.1, so any fault seen comes from that name, and the range checks
        // below can tell delay from late by the name alone.
        FaultRates rates = none();
        vboard::setRate(rates, name, 0.1);
        FaultDice dice(7, rates);
        int struck = 0;
        for (int i = 0; i < frames; ++i) {
            const FaultPlan p = dice.next();
            const bool any = p.stall > 0 || p.vanish || p.refuse || p.garbage || !p.noise.empty() || p.delay > 0 ||
                             p.splitAt > 0 || p.duplicate;
            struck += any;
            if (p.stall > 0) {
                ASSERT_TRUE(p.stall >= 2 && p.stall <= 6) << p.stall;
            }
            // A delay is either well inside the host's 8 s deadline or well past it.
            if (p.delay > 0 && name == "delay") {
                ASSERT_TRUE(p.delay >= 0.05 && p.delay <= 2.0) << p.delay;
            }
            if (p.delay > 0 && name == "late") {
                ASSERT_TRUE(p.delay >= 8.5 && p.delay <= 9.5) << p.delay;
            }
            if (p.splitAt > 0) {
                ASSERT_TRUE(p.splitAt < 1 && p.splitPause >= 0.01 && p.splitPause <= 2.0);
            }
            if (p.garbage) {
                // Garbage never holds a line that a host could rightly take for an answer.
                const std::string g = "\n" + *p.garbage;
                for (const char* answer : {"\nOK\r\n", "\nNO\r\n", "\nBoard1\r\n"}) {
                    ASSERT_EQ(g.find(answer), std::string::npos) << p.describe();
                }
            }
        }
        // 10% of 20000 frames is 2000, and the count may drift from it by 200.
        EXPECT_NEAR(struck, frames / 10, frames / 100) << name;
    }
    FaultRates rates;
    // An unknown name, a rate above 1 and NaN are all refused.
    EXPECT_THROW(vboard::setRate(rates, "flood", 0.1), std::invalid_argument);
    EXPECT_THROW(vboard::setRate(rates, "refuse", 1.5), std::invalid_argument);
    EXPECT_THROW(vboard::setRate(rates, "refuse", std::nan("")), std::invalid_argument);
}

TEST(FaultDelivery, NoiseSplitAndCopiesAroundTheAnswer) {
    FaultPlan plain;
    FaultPlan noisySplit;
    noisySplit.noise = "dbg\r\n";
    noisySplit.delay = 0.5;
    noisySplit.splitAt = 0.5;
    noisySplit.splitPause = 0.2;
    noisySplit.duplicate = true;
    FaultPlan cutAtTheEdge;
    cutAtTheEdge.splitAt = 0.999;
    cutAtTheEdge.splitPause = 1.5;

    const auto flat = [](const std::vector<Piece>& pieces) {
        std::string out;
        // to_string prints six decimals, so its first three characters show the pause, for example
        // 0.500000 as 0.5.
        for (const Piece& p : pieces) out += "[" + std::to_string(p.pause).substr(0, 3) + "]" + p.bytes;
        return out;
    };
    EXPECT_EQ(flat(delivery(plain, "OK\r\n")), "[0.0]OK\r\n");
    // Noise and answer go out as one piece after the 0.5 s delay, cut at 5 + 1 + floor(0.5 * 3) =
    // 7 right after OK, and then the bare copy follows without the noise.
    EXPECT_EQ(flat(delivery(noisySplit, "OK\r\n")), "[0.5]dbg\r\nOK[0.2]\r\n[0.0]OK\r\n");
    // splitAt 0.999 gives 1 + floor(2.997) = 3, so only the final newline comes after the pause.
    EXPECT_EQ(flat(delivery(cutAtTheEdge, "OK\r\n")), "[0.0]OK\r[1.5]\n");
    // A one-byte answer stays whole even when a split is planned.
    EXPECT_EQ(flat(delivery(cutAtTheEdge, "K")), "[0.0]K");
    EXPECT_EQ(flat(delivery(noisySplit, "")), "");  // a silent board stays silent
}

}  // namespace
