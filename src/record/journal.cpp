/*
 * Keeps a per-run journal file of JSON lines, each an object with one key: "started" or "kept"
 * holding a whole upload row, or "written" holding an attempt id. Journal appends these under a
 * mutex and tracks which attempts are still open, deleting the file at destruction only when none
 * are. takeLeftovers reads the other journals it can take and replays them through unwritten to
 * find rows that no "written" line closed. It copies those rows into the current journal as kept,
 * then deletes the old files.
 */
#include "record/journal.h"

#include <map>

#include <nlohmann/json.hpp>

namespace boardflash {

namespace {

using nlohmann::json;

constexpr const char* fileEnding = ".jsonl";

json textOrNull(const Text& text) {
    return text ? json(*text) : json();
}

Text textOf(const json& object, const char* key) {
    const auto found = object.find(key);
    // A missing key, or a value that is not a string, reads as no text, so a damaged line still
    // yields a row.
    return found != object.end() && found->is_string() ? Text(found->get<std::string>()) : Text();
}

// Dumped with no indent, so each entry is a single line whose only key names its kind.
std::string line(const char* kind, const json& value) {
    // Bytes that are not UTF-8 (a path in another encoding) become U+FFFD rather than costing the line.
    return json{{kind, value}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Absent optional fields are written as JSON null, which rowOfObject reads back as no text.
json rowObject(const UploadRow& row) {
    return json{
        {"attempt_id", row.attemptId},
        {"run", row.run},
        {"attempt", row.attempt},
        {"started", row.started},
        {"finished", row.finished},
        {"seconds", row.seconds},
        {"station", row.station},
        {"operator", textOrNull(row.operatorName)},
        {"label", textOrNull(row.label)},
        {"port", textOrNull(row.port)},
        {"adapter", textOrNull(row.adapter)},
        {"board", textOrNull(row.board)},
        {"image", textOrNull(row.image)},
        {"image_bytes", row.imageBytes ? json(*row.imageBytes) : json()},
        {"image_sha256", textOrNull(row.imageSha256)},
        {"bytes", row.bytes},
        {"result", row.success ? "success" : "fail"},
        {"code", textOrNull(row.code)},
        {"message", textOrNull(row.message)},
        {"tool_version", row.toolVersion},
        {"slot", textOrNull(row.slot)},
        {"usb_serial", textOrNull(row.usbSerial)},
        {"image_source", textOrNull(row.imageSource)},
    };
}

UploadRow rowOfObject(const json& object) {
    UploadRow row;
    row.attemptId = textOf(object, "attempt_id").value_or("");
    row.run = textOf(object, "run").value_or("");
    row.attempt = object.value("attempt", 1);
    row.started = textOf(object, "started").value_or("");
    row.finished = textOf(object, "finished").value_or("");
    row.seconds = object.value("seconds", 0.0);
    row.station = textOf(object, "station").value_or("");
    row.operatorName = textOf(object, "operator");
    row.label = textOf(object, "label");
    row.port = textOf(object, "port");
    row.adapter = textOf(object, "adapter");
    row.board = textOf(object, "board");
    row.image = textOf(object, "image");
    // image_bytes is taken only from an unsigned number; anything else leaves it unset.
    if (const auto bytes = object.find("image_bytes"); bytes != object.end() && bytes->is_number_unsigned()) {
        row.imageBytes = bytes->get<std::uint64_t>();
    }
    row.imageSha256 = textOf(object, "image_sha256");
    row.bytes = object.value("bytes", std::uint64_t{0});
    // Any result other than "success", including none at all, reads as a failed upload.
    row.success = textOf(object, "result") == Text("success");
    row.code = textOf(object, "code");
    row.message = textOf(object, "message");
    row.toolVersion = textOf(object, "tool_version").value_or("");
    row.slot = textOf(object, "slot");
    row.usbSerial = textOf(object, "usb_serial");
    row.imageSource = textOf(object, "image_source");
    return row;
}

// What a journal's lines say of each attempt, in the order the attempts started.
std::vector<UploadRow> unwritten(const std::string& text) {
    std::vector<std::string> order;
    std::map<std::string, UploadRow> started;
    std::map<std::string, UploadRow> kept;
    std::set<std::string> written;
    for (std::size_t at = 0; at < text.size();) {
        // The last line may lack a newline; find then gives npos and the line runs to the end of
        // the text.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        // A line cut short by a power cut, say, is passed over.
        const json entry = json::parse(text.begin() + static_cast<std::ptrdiff_t>(at),
                                       text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
        at = end + 1;
        if (!entry.is_object()) {
            continue;
        }
        // A written line closes its attempt whether it comes before or after that attempt's
        // started or kept line.
        if (const auto found = entry.find("written"); found != entry.end() && found->is_string()) {
            written.insert(found->get<std::string>());
            continue;
        }
        for (const char* kind : {"started", "kept"}) {
            const auto found = entry.find(kind);
            if (found == entry.end() || !found->is_object()) {
                continue;
            }
            UploadRow row = rowOfObject(*found);
            // A row without an id could never be matched with its written line, so it is dropped.
            if (row.attemptId.empty()) {
                continue;
            }
            // An id's place in `order` is where it first appears, as started or as kept.
            if (!started.contains(row.attemptId) && !kept.contains(row.attemptId)) {
                order.push_back(row.attemptId);
            }
            (std::string(kind) == "kept" ? kept : started)[row.attemptId] = std::move(row);
        }
    }
    std::vector<UploadRow> rows;
    for (const std::string& id : order) {
        if (written.contains(id)) {
            continue;
        }
        // A kept row wins over a started one for the same id.
        if (const auto found = kept.find(id); found != kept.end()) {
            rows.push_back(found->second);
        } else {
            // started.at always finds the id, since every id in order was put in started or kept.
            // An attempt noted only as started is written as abandoned.
            rows.push_back(abandonedRow(started.at(id)));
        }
    }
    return rows;
}

}  // namespace

Journal::Journal(const std::string& folder, const std::string& run, bool shared)
    : file_([&] {
          // The lambda makes the folders before the file is created, which the member initializer
          // alone could not put in order.
          makeFolders(folder, shared);
          return LockedFile::create(folder + "/" + run + fileEnding);
      }()) {}

Journal::~Journal() {
    const std::lock_guard lock(mutex_);
    // Any attempt still open keeps the file for a later run's takeLeftovers.
    if (open_.empty()) {
        file_.remove();
    }
}

void Journal::started(const UploadRow& row) {
    const std::lock_guard lock(mutex_);
    add(line("started", rowObject(row)));
    // open_ is a set, so a row noted twice needs only one written line to close it.
    open_.insert(row.attemptId);
}

void Journal::kept(const UploadRow& row) {
    const std::lock_guard lock(mutex_);
    add(line("kept", rowObject(row)));
    open_.insert(row.attemptId);
}

void Journal::written(const std::string& attemptId) {
    const std::lock_guard lock(mutex_);
    // Not synced: lost in a power cut, it costs a replay that the store takes once.
    file_.append(line("written", attemptId), false);
    // Erasing an id that was never opened does nothing.
    open_.erase(attemptId);
}

void Journal::add(const std::string& text) {
    file_.append(text);
}

std::vector<UploadRow> takeLeftovers(const std::string& folder, Journal& keep) {
    std::vector<UploadRow> rows;
    for (const std::string& name : filesIn(folder)) {
        const std::string path = folder + "/" + name;
        // Only files ending in .jsonl are read, and the current run's own journal is skipped.
        if (!name.ends_with(fileEnding) || path == keep.path()) {
            continue;
        }
        std::optional<LockedFile> file = LockedFile::take(path);
        if (!file) {
            continue;  // its run goes on, or another run took it
        }
        const std::vector<UploadRow> left = unwritten(file->read());
        for (const UploadRow& row : left) {
            keep.kept(row);  // throws before the file goes: nothing is lost
        }
        // Removed only after every row was copied, so a failure leaves the old journal for another
        // run to take.
        file->remove();
        // Rows follow the order filesIn gives the files, then the order in which each file's
        // attempts first appeared.
        rows.insert(rows.end(), left.begin(), left.end());
    }
    return rows;
}

}  // namespace boardflash
