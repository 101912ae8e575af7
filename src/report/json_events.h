// The --json stream: one JSON object per line on standard output (NDJSON),
// each line written whole and flushed at once, for IDEs, dashboards and CI
// that would otherwise read the report's words. Every object begins with "v"
// (the schema's version, doc/events.schema.json), "type" and "time" (seconds
// since the program started). Text that is not valid UTF-8 (a path, a board
// name) is written with U+FFFD in place of each invalid byte.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "serial/ports.h"
#include "transfer/events.h"

namespace boardflash {

using Json = nlohmann::ordered_json;

// Raised when a field changes meaning; a field added keeps it.
inline constexpr int jsonVersion = 1;

// Where the objects of one run go. Copies share the stream: the sinks of
// several uploads may write on their own threads, and lines never interleave.
class JsonStream {
public:
    // `out` must outlive every copy; `elapsed` gives the seconds since the program started.
    JsonStream(std::ostream& out, std::function<double()> elapsed);

    // One object of this type: v, type and time, then the fields in order.
    void write(const std::string& type, const Json& fields) const;
    // The same, for what happened at `time` (seconds since the start) and is told now.
    void write(const std::string& type, const Json& fields, double time) const;
    // The seconds since the program started.
    double now() const;
    // Whether an end object was written.
    bool ended() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// A line as written: compact, UTF-8, invalid bytes replaced.
std::string jsonLine(const Json& object);

// A number rounded as text shows it with this many decimals.
double rounded(double value, int decimals);

// An event as an object's type and fields; nothing for the events that the
// stream does not carry (the port opened, the steps).
struct JsonObject {
    std::string type;
    Json fields;
};
std::optional<JsonObject> eventObject(const Event& event);

// The error of a failed end: code, step, message (the -v error line's text)
// and hints (the -v hint lines' texts).
Json errorFields(const Failure& failure);

// Ends that no upload wrote: a rejected command line (code "usage"), and a
// failure outside an upload (no port list, say).
Json usageEndFields(const std::string& message);
// An end that no upload wrote, with its code: "history_error" for a record
// that cannot be used, say.
Json runEndFields(const std::string& code, const std::string& message);
Json failedEndFields(const Failure& failure);

// How the fetch of an image from a web address goes: its address, the bytes
// so far and the whole size where known (null where not); "cached" when the
// cache had it and nothing went over the network.
Json fetchFields(const std::string& source, std::uint64_t bytes, std::optional<std::uint64_t> total, bool cached);

// A port as --list-ports shows it, one field per fact, null where unknown.
Json portFields(const PortInfo& port);

// A sink that writes one upload's events. With a port name, every object
// names it (for a stream that carries several uploads); without, only begin.
// A board that refuses frame after frame would write ~90 refused objects a
// second: at most one each `refusedGap` seconds is written, with its running
// count; the others wait, and the last refusal before the upload moves on
// (the frame accepted, another frame, the end) is always written.
inline constexpr double refusedGap = 0.25;
// With a slot (a station's), every object names it too.
Sink jsonEvents(const JsonStream& stream, std::optional<std::string> port = std::nullopt,
               std::optional<std::string> slot = std::nullopt);

}  // namespace boardflash
