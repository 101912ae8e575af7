/*
 * Turns the events of one upload attempt into an UploadRow. The constructor copies what the run
 * knows about the attempt. take() stamps the start time at the first event of any kind, fills
 * image facts from Begin, then fills the results from End and reports the row whole. isoUtc
 * formats wall times as the record's sortable text, newRunId draws a run id, and abandonedRow
 * turns a started row into a failure.
 */
#include "record/row.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <random>

#include "report/diagnostics.h"
#include "report/failure_code.h"

namespace boardflash {

namespace {

// An empty string becomes a null Text, so the column is stored as null rather than as empty text.
Text textOrNull(const std::string& text) {
    return text.empty() ? Text() : Text(text);
}

}  // namespace

RowBuilder::RowBuilder(RowContext context) {
    row_.attemptId = std::move(context.attemptId);
    row_.run = std::move(context.run);
    row_.attempt = context.attempt;
    row_.station = std::move(context.station);
    row_.operatorName = context.operatorName ? textOrNull(*context.operatorName) : Text();
    row_.label = context.label ? textOrNull(*context.label) : Text();
    row_.port = std::move(context.port);
    row_.adapter = std::move(context.adapter);
    row_.slot = std::move(context.slot);
    row_.usbSerial = std::move(context.usbSerial);
    row_.board = std::move(context.board);
    row_.image = std::move(context.image);
    row_.toolVersion = std::move(context.toolVersion);
}

// Every event sets started, even one that is neither Begin nor End, and later calls never move it.
// Only End returns true, and a second End would overwrite finished and the results.
bool RowBuilder::take(const Event& event, WallTime now) {
    if (!started_) {
        started_ = true;
        row_.started = isoUtc(now);
    }
    if (const Begin* begin = std::get_if<Begin>(&event)) {
        row_.imageBytes = begin->bytes;
        row_.imageSha256 = textOrNull(begin->imageSha256);
        row_.imageSource = textOrNull(begin->imageSource);
        return false;
    }
    const End* end = std::get_if<End>(&event);
    if (end == nullptr) {
        return false;
    }
    row_.finished = isoUtc(now);
    // Rounded to milliseconds: 12.34567 s gives 12345.67, which rounds to 12346, so 12.346.
    row_.seconds = std::round(end->seconds * 1000) / 1000;  // the clock's noise below a millisecond says nothing
    row_.bytes = end->bytes;
    row_.success = end->success;
    // End's image facts replace Begin's only where they are non-empty; otherwise Begin's values
    // stay.
    if (!end->imageSha256.empty()) {
        row_.imageSha256 = end->imageSha256;
    }
    if (!end->imageSource.empty()) {
        row_.imageSource = end->imageSource;
    }
    // With no failure, code and message keep their null values from construction.
    if (end->failure) {
        row_.code = std::string(failureCode(*end->failure));
        row_.message = failureCause(*end->failure);
    }
    return true;
}

std::string isoUtc(WallTime when) {
    using namespace std::chrono;
    // Truncated, not rounded, to milliseconds, and then the day is split off. For example,
    // 15:52:35.1239 prints as 15:52:35.123.
    const auto ms = floor<milliseconds>(when);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss time{ms - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()), static_cast<long>(time.subseconds().count()));
    return text;
}

std::string newRunId() {
    std::random_device source;
    std::array<unsigned, 4> words{};
    for (unsigned& word : words) {
        word = source();
    }
    // Mixed with the clock: a random_device that repeats itself still gives runs their own ids.
    words[0] ^= static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
    char text[33];
    // Four words of eight zero-padded hex digits each make 32 digits, which fit with the
    // terminator in 33 chars.
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x", words[0], words[1], words[2], words[3]);
    return text;
}

UploadRow abandonedRow(UploadRow started) {
    // Everything the started row held is kept, and finished copies started so both time columns
    // still hold a time.
    started.finished = started.started;  // when it ended is not known
    started.seconds = 0;
    started.bytes = 0;
    started.success = false;
    started.code = "abandoned";
    started.message = "the program ended before this attempt did (killed, or the machine went down)";
    return started;
}

}  // namespace boardflash
