/*
 * Turns named fault rates into a reproducible plan per frame, and each plan into the timed writes
 * a virtual board makes. setRate and faultNames share the kRates table, which maps each name to a
 * FaultRates member. FaultDice copies the rates and draws a fixed count of splitmix64 values per
 * frame: it compares the first nine with the rates to fill a FaultPlan and uses the rest to shape
 * sizes and pauses. describe renders a plan as one line of text, and delivery cuts one answer into
 * pauses and bytes according to its plan.
 */
#include "faults.h"

#include <array>
#include <cstdio>
#include <stdexcept>

namespace vboard {

namespace {

// Pairs a name with a pointer to the member it sets, so one table serves both lookup by name and
// the list of names.
struct NamedRate {
    const char* name;
    double FaultRates::*rate;
};

// Kept in FaultRates' declaration order, which faultNames promises; the size of 9 matches its nine
// rates.
constexpr std::array<NamedRate, 9> kRates = {{
    {"refuse", &FaultRates::refuse},
    {"garbage", &FaultRates::garbage},
    {"noise", &FaultRates::noise},
    {"split", &FaultRates::split},
    {"delay", &FaultRates::delay},
    {"late", &FaultRates::late},
    {"stall", &FaultRates::stall},
    {"duplicate", &FaultRates::duplicate},
    {"vanish", &FaultRates::vanish},
}};

}  // namespace

// Built once, on the first call, from kRates.
const std::vector<std::string>& faultNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const NamedRate& r : kRates) out.emplace_back(r.name);
        return out;
    }();
    return names;
}

void setRate(FaultRates& rates, const std::string& name, double value) {
    // Written as a negated range test, so NaN is refused too, since every comparison with NaN is
    // false.
    if (!(value >= 0.0 && value <= 1.0)) {
        throw std::invalid_argument("the rate of '" + name + "' must lie between 0 and 1");
    }
    for (const NamedRate& r : kRates) {
        if (name == r.name) {
            // Sets the member through its pointer and stops at the first matching name.
            rates.*(r.rate) = value;
            return;
        }
    }
    // An unknown name throws with every known name listed, comma separated.
    std::string known;
    for (const std::string& n : faultNames()) known += (known.empty() ? "" : ", ") + n;
    throw std::invalid_argument("unknown fault '" + name + "' (known: " + known + ")");
}

}  // namespace vboard

namespace vboard::detail {

namespace {

// None of these is a line "OK", "NO" or a plausible board name, so a host
// that takes one for an answer is wrong, never the board.
constexpr std::array<const char*, 8> kGarbage = {
    "ok\r\n", "OK\n", "O K\r\n", "OKAY\r\n", "NOK\r\n", "\r\n", "OK", "\xFF\xFE" "OK\r\n",
};

// Chatter lines for noise; only the first line of a burst gets a four-digit number appended.
constexpr std::array<const char*, 4> kNoise = {"boot: flash ready", "dbg: erase 0x", "\x1b[0m", "ERR"};

// Formats one double into a 32-byte buffer; snprintf cuts off any longer output.
std::string number(double value, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

FaultDice::FaultDice(std::uint64_t seed, const FaultRates& rates) : state_(seed), rates_(rates) {}

// splitmix64: tiny, and the same sequence on every platform and library,
// which the standard distributions do not promise.
double FaultDice::uniform() {
    // The state moves by a fixed step on each draw and the mix below scrambles it, so draw K
    // depends on the seed and K alone.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Keeps the top 53 bits and scales them by 2^-53, giving a double in [0, 1) that never reaches
    // 1.
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

// Every frame draws the same number of values, so the plan of frame K depends
// on the seed and K alone.
FaultPlan FaultDice::next() {
    std::array<double, 16> u;
    for (double& value : u) value = uniform();

    FaultPlan plan;
    // Slots 0 to 8 decide whether each fault strikes, and slots 9 to 15 shape it; a stall lasts
    // from 2 s to just under 6 s.
    if (u[0] < rates_.stall) plan.stall = 2.0 + 4.0 * u[9];
    plan.vanish = u[1] < rates_.vanish;
    plan.refuse = u[2] < rates_.refuse;
    // Since u < 1, u * 8 indexes 0 to 7 and stays inside kGarbage.
    if (u[3] < rates_.garbage) plan.garbage = kGarbage[static_cast<std::size_t>(u[10] * kGarbage.size())];
    if (u[4] < rates_.noise) {
        // Gives 1 to 3 lines, each picked by slot 12, 13 or 14; for example, u[11] = 0.5 gives 1 +
        // 1 = 2 lines.
        const int lines = 1 + static_cast<int>(u[11] * 3);
        for (int i = 0; i < lines; ++i) {
            plan.noise += kNoise[static_cast<std::size_t>(u[12 + i] * kNoise.size())];
            // Only the first line gets the number, 0 to 65535, zero-padded to four digits.
            if (i == 0) plan.noise += number(u[15] * 65536, "%04.0f");
            plan.noise += "\r\n";
        }
    }
    // late is checked first, so a frame struck by both late and delay takes the 8.5 to 9.5 s
    // delay.
    if (u[5] < rates_.late) {
        plan.delay = 8.5 + u[13];
    } else if (u[6] < rates_.delay) {
        plan.delay = 0.05 + 1.95 * u[13];
    }
    if (u[7] < rates_.split) {
        // splitAt lies in [0.01, 0.99); the pause is 1 to 2 s for the rare straddling split, and
        // 0.01 to 0.3 s otherwise.
        plan.splitAt = 0.01 + 0.98 * u[14];
        // One split in ten straddles a whole read window.
        plan.splitPause = u[15] < 0.1 ? 1.0 + u[12] : 0.01 + 0.29 * u[12];
    }
    plan.duplicate = u[8] < rates_.duplicate;
    return plan;
}

std::string FaultPlan::describe() const {
    std::string out;
    const auto add = [&out](const std::string& word) { out += (out.empty() ? "" : " ") + word; };
    if (stall > 0) add("stall=" + number(stall, "%.3f"));
    if (vanish) add("vanish");
    if (garbage) {
        static const char digits[] = "0123456789ABCDEF";
        std::string hex;
        // Garbage is shown as hex, two digits per byte, so control bytes stay printable in the
        // one-line description.
        for (const unsigned char c : *garbage) {
            hex += digits[c >> 4];
            hex += digits[c & 0xF];
        }
        add("garbage=" + hex);
    }
    if (refuse) add("refuse");
    if (delay > 0) add("delay=" + number(delay, "%.3f"));
    if (!noise.empty()) {
        int lines = 0;
        // Noise is reported as its count of line ends.
        for (const char c : noise) lines += c == '\n';
        add("noise=" + std::to_string(lines));
    }
    if (splitAt > 0) add("split=" + number(splitAt, "%.2f") + "/" + number(splitPause, "%.3f"));
    if (duplicate) add("duplicate");
    return out.empty() ? "none" : out;
}

std::vector<Piece> delivery(const FaultPlan& plan, const std::string& answer) {
    // An empty answer yields no pieces at all, so noise and a copy are only sent along with an
    // answer.
    if (answer.empty()) return {};
    const std::string all = plan.noise + answer;
    std::vector<Piece> pieces;
    // A one-byte answer is never split, because it has no inner point to cut at.
    if (plan.splitAt > 0 && answer.size() > 1) {
        // The cut falls inside the answer itself, never before or after it.
        const std::size_t cut =
            plan.noise.size() + 1 + static_cast<std::size_t>(plan.splitAt * static_cast<double>(answer.size() - 1));
        pieces = {{plan.delay, all.substr(0, cut)}, {plan.splitPause, all.substr(cut)}};
    } else {
        pieces = {{plan.delay, all}};
    }
    // The copy is the bare answer without the noise, sent with no pause after the rest.
    if (plan.duplicate) pieces.push_back({0, answer});
    return pieces;
}

}  // namespace vboard::detail
