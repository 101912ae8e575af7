/*
 * Builds the --json lines. JsonStream keeps one output stream, clock and mutex in a shared block,
 * so every copy on any thread writes whole lines in turn. eventObject turns transfer events into a
 * type and fields through a visitor and drops those the stream does not carry, and errorFields and
 * the end helpers build the error and end objects. jsonEvents joins these into a Sink that stamps
 * port and slot, holds back refused objects that come too fast, and writes the held one before the
 * next other event.
 */
#include "report/json_events.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "report/diagnostics.h"
#include "report/failure_code.h"
#include "serial/usb_identity.h"

namespace boardflash {

// A constructor of its own: clang (the ThreadSanitizer build) does not yet
// make an aggregate from parentheses.
struct JsonStream::Shared {
    Shared(std::ostream& stream, std::function<double()> clock) : out(stream), elapsed(std::move(clock)) {}
    std::ostream& out;
    std::function<double()> elapsed;
    std::mutex mutex;
    // Latches once any "end" object is written and is never cleared; read and written only under
    // the mutex.
    bool ended = false;
};

// Copies of JsonStream copy only this shared pointer, so all of them share one mutex, clock and
// ended flag.
JsonStream::JsonStream(std::ostream& out, std::function<double()> elapsed)
    : shared_(std::make_shared<Shared>(out, std::move(elapsed))) {}

void JsonStream::write(const std::string& type, const Json& fields) const {
    // The time is read before the lock is taken, so a line from one thread can carry an earlier
    // time than the line written just before it.
    write(type, fields, now());
}

double JsonStream::now() const {
    return shared_->elapsed();
}

void JsonStream::write(const std::string& type, const Json& fields, double time) const {
    // ordered_json keeps insertion order, so v, type and time lead and the fields follow; a field
    // with one of those names replaces the value in its place.
    Json object{{"v", jsonVersion}, {"type", type}, {"time", rounded(time, 3)}};
    for (const auto& [key, value] : fields.items()) {
        object[key] = value;
    }
    // Serialised before the lock, so only the write and flush are done one thread at a time.
    const std::string line = jsonLine(object) + "\n";
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    // One write and a flush: a reader never sees part of a line.
    shared_->out.write(line.data(), static_cast<std::streamsize>(line.size()));
    shared_->out.flush();
    shared_->ended = shared_->ended || type == "end";
}

bool JsonStream::ended() const {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->ended;
}

std::string jsonLine(const Json& object) {
    // Compact with no indentation, non-ASCII bytes left as UTF-8, and the replace handler puts
    // U+FFFD for invalid bytes where the library's default would throw.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Through the text, so that the number reads as the report prints it.
double rounded(double value, int decimals) {
    // For example, rounded(1.23456, 3) prints "1.235", which strtod reads back as 1.235.
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return std::strtod(text, nullptr);
}

namespace {

// An empty string becomes null, so a missing value reads as null rather than "".
Json orNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

Json orNull(const Text& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Refused objects name the stage in a short word; ending, and any value not listed, reaches the
// final "end".
const char* stageName(Stage stage) {
    switch (stage) {
        case Stage::identifying:
            return "identify";
        case Stage::sizing:
            return "size";
        case Stage::beginning:
            return "begin";
        case Stage::writing:
            return "data";
        case Stage::ending:
            break;
    }
    return "end";
}

// std::visit needs one overload here for each Event alternative, so a new event type fails to
// compile until it gets one.
struct ToObject {
    std::optional<JsonObject> operator()(const Begin& begin) const {
        return JsonObject{"begin", Json{{"port", orNull(begin.port)},
                                        {"board", begin.board},
                                        {"image", begin.image},
                                        {"bytes", begin.bytes},
                                        {"frames", begin.frames}}};
    }

    std::optional<JsonObject> operator()(const Progress& progress) const {
        // A zero total counts as done and avoids a division by zero; the integer division floors,
        // so 1023 of 1024 bytes gives 99 and 100 appears only when bytes reach total.
        const std::uint64_t percent = progress.total == 0 ? 100 : progress.bytes * 100 / progress.total;
        return JsonObject{"progress", Json{{"frame", progress.frame},
                                           {"frames", progress.frames},
                                           {"bytes", progress.bytes},
                                           {"total", progress.total},
                                           {"percent", percent}}};
    }

    std::optional<JsonObject> operator()(const Refused& refused) const {
        return JsonObject{"refused", Json{{"frame", refused.frame},
                                          {"stage", stageName(refused.stage)},
                                          {"refusals", refused.refusals}}};
    }

    std::optional<JsonObject> operator()(const End& end) const {
        // An image that changed while it was sent was never taken as the image:
        // its bytes count as the report and the record count them, none.
        const bool changed = end.failure && end.failure->cause == Cause::imageChanged;
        // A failed end reports the accepted bytes unless the image changed: with bytes 4096 and
        // accepted 1024 it gives 1024, while imageChanged gives 4096. Seconds keep two decimals.
        Json fields{{"result", end.success ? "success" : "fail"},
                    {"bytes", end.success || changed ? end.bytes : end.accepted},
                    {"seconds", rounded(end.seconds, 2)},
                    {"image_sha256", orNull(end.imageSha256)},
                    {"image_source", orNull(end.imageSource)}};
        if (!end.success) {
            // A failed end without a failure still gets an error object, built from a default
            // Failure, so every "fail" has its error.
            fields["error"] = errorFields(end.failure.value_or(Failure{}));
        }
        return JsonObject{"end", fields};
    }

    // These produce nothing, but the sink still writes any refusal it holds when one of them
    // arrives.
    std::optional<JsonObject> operator()(const Opened&) const { return std::nullopt; }
    std::optional<JsonObject> operator()(const Step&) const { return std::nullopt; }
};

}  // namespace

std::optional<JsonObject> eventObject(const Event& event) {
    return std::visit(ToObject{}, event);
}

Json errorFields(const Failure& failure) {
    // Only notes of kind "hint" go into the hints array; other notes from failureWords are
    // dropped.
    const FailureWords words = failureWords(failure);
    Json hints = Json::array();
    for (const Note& note : words.hints) {
        if (note.kind == "hint") {
            hints.push_back(note.text);
        }
    }
    Json fields{{"code", failureCode(failure)},
                {"step", failure.step},
                {"message", words.cause},
                {"hints", hints}};
    // Each extra field appears only with its own cause; an empty signal or an httpStatus of 0
    // counts as unknown and is left out.
    if (failure.cause == Cause::interrupted && !failure.signal.empty()) {
        fields["signal"] = failure.signal;
    }
    if (failure.cause == Cause::fetchFailed && failure.httpStatus != 0) {
        fields["http_status"] = failure.httpStatus;
    }
    if (failure.cause == Cause::imageDigestMismatch) {
        fields["expected_sha256"] = failure.expectedSha256;
        fields["actual_sha256"] = failure.actualSha256;
    }
    return fields;
}

Json usageEndFields(const std::string& message) {
    return runEndFields("usage", message);
}

// The same shape as an upload's failed end: zero bytes and seconds, null digest and source, and an
// error with an empty step and no hints.
Json runEndFields(const std::string& code, const std::string& message) {
    return Json{{"result", "fail"},
                {"bytes", 0},
                {"seconds", 0.0},
                {"image_sha256", nullptr},
                {"image_source", nullptr},
                {"error", Json{{"code", code}, {"step", ""}, {"message", message}, {"hints", Json::array()}}}};
}

// Keeps the image source when the failure knows it, though no digest exists because nothing was
// sent.
Json failedEndFields(const Failure& failure) {
    return Json{{"result", "fail"},
                {"bytes", 0},
                {"seconds", 0.0},
                {"image_sha256", nullptr},
                {"image_source", orNull(failure.imageSource)},
                {"error", errorFields(failure)}};
}

Json fetchFields(const std::string& source, std::uint64_t bytes, std::optional<std::uint64_t> total, bool cached) {
    // "cached" is absent, not false, when the fetch went over the network.
    Json fields{{"url", source}, {"bytes", bytes}, {"total", total ? Json(*total) : Json(nullptr)}};
    if (cached) {
        fields["cached"] = true;
    }
    return fields;
}

Json portFields(const PortInfo& port) {
    // One entry per process holding the port; an empty array when none is known.
    Json holders = Json::array();
    for (const PortHolder& holder : port.holders) {
        holders.push_back(Json{{"pid", holder.pid}, {"program", holder.program}});
    }
    return Json{{"name", port.device},
                {"usb", orNull(usbIdentityText(port))},
                {"vendor_id", orNull(port.vendorId)},
                {"product_id", orNull(port.productId)},
                {"serial", orNull(port.serialNumber)},
                {"manufacturer", orNull(port.manufacturer)},
                {"product", orNull(port.product)},
                {"description", orNull(port.description)},
                {"driver", orNull(port.driver)},
                {"by_id", orNull(port.byId)},
                {"slot", orNull(port.slot)},
                {"bluetooth", port.bluetooth},
                {"console", port.console},
                {"no_access", port.noAccess},
                {"holders", holders}};
}

namespace {

// One upload's refusals, as the sink coalesces them; touched only on the
// upload's own thread.
struct Refusals {
    // Starting at minus the gap lets the first refusal through: one at time 0 gives 0 - (-0.25) =
    // 0.25, not under the gap.
    double lastWritten = -refusedGap;
    std::optional<JsonObject> held;
    double heldAt = 0;
};

}  // namespace

Sink jsonEvents(const JsonStream& stream, std::optional<std::string> port, std::optional<std::string> slot) {
    // Shared through a pointer, so copies of the returned Sink keep one throttle state.
    auto refusals = std::make_shared<Refusals>();
    return [stream, port = std::move(port), slot = std::move(slot), refusals](const Event& event) {
        std::optional<JsonObject> object = eventObject(event);
        // Added after the event's own fields, so they come last; a begin object's own port field
        // is replaced in place.
        if (object && port) {
            object->fields["port"] = *port;
        }
        if (object && slot) {
            object->fields["slot"] = *slot;
        }
        // Read once per event, both to throttle and as the line's time.
        const double now = stream.now();
        if (std::holds_alternative<Refused>(event)) {
            // For example, refusals at 0.00, 0.10 and 0.20 write the first and hold the third; one
            // at 0.30 is 0.30 past 0.00, so it is written and the held one dropped.
            if (now - refusals->lastWritten < refusedGap) {
                refusals->held = std::move(object);  // the newer count says all the older one did
                refusals->heldAt = now;
                return;
            }
            // The count being written covers the held one, so that one is discarded unwritten.
            refusals->held.reset();
            refusals->lastWritten = now;
        } else if (refusals->held) {
            // The held refusal goes out with its own time, before the current event, so lines stay
            // in the order things happened.
            stream.write(refusals->held->type, refusals->held->fields, refusals->heldAt);
            refusals->held.reset();
        }
        if (object) {
            stream.write(object->type, object->fields, now);
        }
    };
}

}  // namespace boardflash
