// A server on a fake clock, scripted by the fuzzer: pieces of bytes that
// arrive after gaps, a connection that may drop. Every look at the stream
// costs a millisecond, so a wait that keeps looking after its deadline
// while bytes keep coming runs the clock past it, as it would run for ever
// against a flooding server.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "net/remote_port.h"

namespace boardflash::fuzzing {

struct ScriptedServer {
    struct Piece {
        double arrival;
        Bytes bytes;
        bool drop = false;  // the connection is gone here
    };

    double now = 1000.0;
    std::deque<Piece> pieces;
    Bytes sent;  // everything this end sent, as on the wire
    std::function<void(ScriptedServer&, const Bytes&)> onSend;
    static constexpr double lookCost = 0.001;

    // Pieces as [gap in 10 ms][length - 1][bytes] to the end of the input;
    // a length byte of 255 drops the connection there.
    void script(Input& in, std::size_t maxPieces) {
        double at = now;
        while (!in.empty() && pieces.size() < maxPieces) {
            at += 0.01 * in.byte();
            const std::uint8_t length = in.byte();
            if (length == 255) {
                pieces.push_back({at, {}, true});
                break;
            }
            Bytes bytes = in.bytes(std::size_t{length} + 1);
            if (!bytes.empty()) pieces.push_back({at, std::move(bytes)});
        }
    }

    // Bytes that come in answer to what this end sends arrive at once.
    void answerNow(const Bytes& bytes) {
        auto at = std::find_if(pieces.begin(), pieces.end(), [this](const Piece& p) { return p.arrival > now; });
        pieces.insert(at, Piece{now, bytes});
    }

    Stream stream() {
        return Stream{
            // Taken at once, as a socket with room in its buffer takes it,
            // whatever the deadline.
            [this](const Bytes& bytes, double) {
                sent.insert(sent.end(), bytes.begin(), bytes.end());
                if (onSend) onSend(*this, bytes);
            },
            // As a socket does: what has arrived is returned even after the
            // deadline; otherwise the wait ends at the deadline.
            [this](double deadline) {
                now += lookCost;
                if (pieces.empty() || pieces.front().arrival > std::max(now, deadline)) {
                    now = std::max(now, deadline);
                    return Bytes{};
                }
                Piece piece = std::move(pieces.front());
                pieces.pop_front();
                now = std::max(now, piece.arrival);
                if (piece.drop) throw PortError("the server closed the connection");
                return piece.bytes;
            },
        };
    }

    std::function<double()> clock() {
        return [this] { return now; };
    }
};

}  // namespace boardflash::fuzzing
