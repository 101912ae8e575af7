/*
 * Wraps a Port so that each write, read and non-empty discard also emits a timestamped line of
 * text. The three returned functions share one Tracer holding the wrapped port, the clock, the
 * reading taken at wrap time and the sink. Shared ownership keeps the Tracer alive as long as any
 * copy of the returned Port exists.
 */
#include "protocol/port_trace.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <span>

#include "protocol/bytes_text.h"

namespace boardflash {

namespace {

struct Tracer {
    Port port;
    std::function<double()> now;
    double start;
    std::function<void(const std::string&)> line;

    void tell(const std::string& what) const {
        char stamp[32];
        // Shows milliseconds since the wrap with one decimal: 0.0125 s elapsed prints as "12.5 ms:
        // ".
        std::snprintf(stamp, sizeof stamp, "%.1f ms: ", (now() - start) * 1000.0);
        line(stamp + what);
    }
};

// The header (sync bytes, length, type) says which frame it is; the check
// byte is the frame's last.
std::string describeWrite(const Bytes& bytes) {
    const std::span<const std::uint8_t> head(bytes.data(), std::min<std::size_t>(bytes.size(), 5));
    std::string text = "sent " + hex(head) + (bytes.size() > 5 ? " ..." : "") + " (" +
                       std::to_string(bytes.size()) + " bytes";
    if (!bytes.empty()) {
        text += ", check " + hex(std::span(&bytes.back(), 1));
    }
    return text + ")";
}

}  // namespace

Port tracedPort(Port port, const Clock& clock, std::function<void(const std::string&)> line) {
    auto tracer = std::make_shared<const Tracer>(Tracer{std::move(port), clock.now, clock.now(), std::move(line)});
    return Port{
        [tracer](const Bytes& bytes) {
            // The line is written only after the write returns, so a write that throws produces no
            // line.
            tracer->port.write(bytes);
            tracer->tell(describeWrite(bytes));
        },
        [tracer](std::size_t n) {
            Bytes got = tracer->port.read(n);
            tracer->tell(got.empty() ? "read nothing within the window" : "read " + quoted(got));
            return got;
        },
        [tracer]() -> Bytes {
            // A port without discard counts as having dropped nothing, and only a non-empty drop
            // produces a line.
            Bytes dropped = tracer->port.discard ? tracer->port.discard() : Bytes{};
            if (!dropped.empty()) {
                tracer->tell("dropped " + quoted(dropped) + " that came before the frame");
            }
            return dropped;
        },
    };
}

}  // namespace boardflash
