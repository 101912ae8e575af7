// The waits for the board's answers over a line scripted by the fuzzer, on a
// fake clock: bytes left waiting from before the frame went out, then pieces
// that arrive after gaps. Whatever comes, a wait ends within its deadline and
// its last read; it reports an answer only when that answer arrived after
// the frame went out as a line of its own, the first such line; and it gives
// up on a reply that was there in time never.
//
// The judge below reads the arrived bytes on its own terms and shares no
// code with the waits.
#include <algorithm>
#include <deque>
#include <optional>
#include <string>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "protocol/frame.h"
#include "protocol/replies.h"
#include "protocol/wire.h"

using namespace boardflash;

namespace {

struct Piece {
    double arrival;
    Bytes bytes;
};

struct ScriptedLine {
    double now = 500.0;
    std::deque<Piece> pieces;      // not yet arrived, or arrived and not yet read
    std::vector<double> writes;    // when each frame went out
    std::vector<Piece> delivered;  // every piece that arrived after the first write, as it came

    Port port() {
        return Port{
            [this](const Bytes&) { writes.push_back(now); },
            [this](std::size_t n) {
                const double deadline = now + readWindow;
                Bytes got;
                while (got.size() < n && !pieces.empty() && pieces.front().arrival <= std::max(now, deadline)) {
                    Piece& next = pieces.front();
                    now = std::max(now, next.arrival);
                    const std::size_t take = std::min(n - got.size(), next.bytes.size());
                    got.insert(got.end(), next.bytes.begin(), next.bytes.begin() + static_cast<std::ptrdiff_t>(take));
                    next.bytes.erase(next.bytes.begin(), next.bytes.begin() + static_cast<std::ptrdiff_t>(take));
                    if (next.bytes.empty()) pieces.pop_front();
                }
                if (got.size() < n) now = std::max(now, deadline);  // a short read waits out its window
                return got;
            },
            [this] {
                Bytes dropped;
                while (!pieces.empty() && pieces.front().arrival <= now) {
                    dropped.insert(dropped.end(), pieces.front().bytes.begin(), pieces.front().bytes.end());
                    pieces.pop_front();
                }
                return dropped;
            },
        };
    }

    Clock clock() {
        return Clock{[this] { return now; }, [this](double seconds) { now += seconds; }};
    }
};

// The first answer among `wanted` that stands as a line of its own in the
// bytes that arrived after `from` and by `until`: its index, and when its
// last byte came. A line begins where those bytes begin or after a LF.
struct Found {
    std::size_t which;
    double complete;
};
std::optional<Found> firstAnswer(const std::vector<Piece>& delivered, double from, double until,
                                 const std::vector<Bytes>& wanted) {
    Bytes stream;
    std::vector<double> when;  // arrival of each byte
    for (const Piece& piece : delivered) {
        if (piece.arrival <= from || piece.arrival > until) continue;
        stream.insert(stream.end(), piece.bytes.begin(), piece.bytes.end());
        when.insert(when.end(), piece.bytes.size(), piece.arrival);
    }
    for (std::size_t at = 0; at < stream.size(); ++at) {
        if (at > 0 && stream[at - 1] != '\n') continue;
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            const Bytes& w = wanted[i];
            if (stream.size() - at >= w.size() && std::equal(w.begin(), w.end(), stream.begin() + static_cast<std::ptrdiff_t>(at))) {
                return Found{i, when[at + w.size() - 1]};
            }
        }
    }
    return std::nullopt;
}

const Bytes ok{'O', 'K', '\r', '\n'};
const Bytes no{'N', 'O', '\r', '\n'};

// A wait has its deadline, then one more read and a pause or two.
constexpr double waitBound = replyDeadline + readWindow + 2 * mismatchPause + 1e-9;

// A wait that gave up although its answer had come whole in time.
void checkNoMissedAnswer(const ScriptedLine& line, double from, const std::vector<Bytes>& wanted) {
    const auto found = firstAnswer(line.delivered, from, line.now, wanted);
    FUZZ_CHECK(!found || found->complete > from + replyDeadline - 2 * mismatchPause);
}

}  // namespace

// [what][name length][name][stale length][stale bytes] then pieces
// [gap in 10 ms, 2 bytes][length - 1][bytes] to the end of the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boardflash::fuzzing::Input in(data, size);
    const std::uint8_t what = in.byte() % 3;
    Bytes name = in.bytes(in.byte() % 32);
    name.insert(name.end(), {'\r', '\n'});
    const Bytes stale = in.bytes(in.byte());

    ScriptedLine line;
    const double start = line.now;
    if (!stale.empty()) line.pieces.push_back({start - 0.5, stale});
    double at = start;
    while (!in.empty() && line.pieces.size() < 5000) {
        at += 0.01 * in.word();
        Bytes bytes = in.bytes(std::size_t{in.byte()} + 1);
        if (bytes.empty()) break;
        line.pieces.push_back({at, bytes});
        line.delivered.push_back({at, bytes});
    }

    const Port port = line.port();
    const Clock clock = line.clock();
    const Bytes frame = packet(Bytes{'e', 'n', 'd', '.'}, 4, typeEnd);
    try {
        if (what == 0) {
            writeFrame(port, frame);
            waitBoardEcho(port, clock, name);
            const auto found = firstAnswer(line.delivered, line.writes[0], line.now, {name});
            FUZZ_CHECK(found.has_value());
        } else if (what == 1) {
            writeFrame(port, frame);
            const bool accepted = judgmentRecvStatus(port, clock);
            const auto found = firstAnswer(line.delivered, line.writes[0], line.now, {ok, no});
            FUZZ_CHECK(found && found->which == (accepted ? 0u : 1u));
        } else {
            sendConfirmed(port, clock, frame);
            // Each frame went again only after a refusal, and the last was accepted.
            for (std::size_t k = 0; k < line.writes.size(); ++k) {
                const double until = k + 1 < line.writes.size() ? line.writes[k + 1] : line.now;
                const auto found = firstAnswer(line.delivered, line.writes[k], until, {ok, no});
                FUZZ_CHECK(found && found->which == (k + 1 < line.writes.size() ? 1u : 0u));
            }
        }
    } catch (const ReplyTimeout&) {
        const double from = line.writes.back();
        FUZZ_CHECK(line.now - from <= waitBound);
        checkNoMissedAnswer(line, from, what == 0 ? std::vector<Bytes>{name} : std::vector<Bytes>{ok, no});
    } catch (const RefusedTooLong&) {
        FUZZ_CHECK(what == 2 && line.writes.size() > 1);
        FUZZ_CHECK(line.now - start > refusalBound);
    }
    if (what < 2) {
        FUZZ_CHECK(line.writes.size() == 1);
        FUZZ_CHECK(line.now - start <= waitBound);
    } else {
        FUZZ_CHECK(line.now - start <= refusalBound + waitBound);
    }
    return 0;
}
