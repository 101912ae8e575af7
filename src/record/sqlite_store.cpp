// The record in a SQLite file. WAL journal, so that several processes write
// one file at once, each row waiting for the others up to the busy timeout
// (on the record's writer thread, never an upload's), and a
// kill at any moment leaves the file sound with every row committed before it.
// synchronous=NORMAL: in WAL mode a commit then costs no fsync (the log is
// synced at checkpoints), which keeps the rows of many boards ending together
// from queueing behind each other's disk flushes; a process killed loses
// nothing, only a power cut may lose the last rows, never the file.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "os/clock.h"
#include "os/file.h"
#include "record/store.h"

namespace boardflash {

namespace {

namespace fs = std::filesystem;

// How long one call waits for another program's write lock.
constexpr double busySeconds = 10;
constexpr double busyLook = 0.005;  // seconds between looks at the lock

fs::path pathOf(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string textOf(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// What creates each version from the one before it; the first entry makes
// version 1 from an empty file.
const char* const upgrades[] = {
    "CREATE TABLE uploads ("
    " id INTEGER PRIMARY KEY,"
    " run TEXT NOT NULL, attempt INTEGER NOT NULL,"
    " started TEXT NOT NULL, finished TEXT NOT NULL, seconds REAL NOT NULL,"
    " station TEXT NOT NULL, operator TEXT, label TEXT,"
    " port TEXT, adapter TEXT, board TEXT,"
    " image TEXT, image_bytes INTEGER, image_sha256 TEXT,"
    " bytes INTEGER NOT NULL, result TEXT NOT NULL CHECK (result IN ('success', 'fail')),"
    " code TEXT, message TEXT, tool_version TEXT NOT NULL);"
    "CREATE INDEX uploads_started ON uploads (started);"
    "CREATE INDEX uploads_label ON uploads (label);"
    "CREATE INDEX uploads_image_sha256 ON uploads (image_sha256);",
    attemptIdUpgrade,
    // The slot a board was flashed in and its adapter's serial number (--watch).
    "ALTER TABLE uploads ADD COLUMN slot TEXT;"
    "ALTER TABLE uploads ADD COLUMN usb_serial TEXT;"
    "CREATE INDEX uploads_usb_serial ON uploads (usb_serial);",
    // The web address an image was fetched from.
    "ALTER TABLE uploads ADD COLUMN image_source TEXT;",
};
static_assert(std::size(upgrades) == schemaVersion);

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

class SqliteStore : public Store {
public:
    explicit SqliteStore(std::string path) : name_(std::move(path)) {}

    void open(const OpenSettings& settings) {
        const fs::path path = pathOf(name_);
        std::error_code error;
        if (fs::is_directory(path, error)) {
            fail("is a folder, not a database file");
        }
        const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
        if (!fs::exists(folder, error)) {
            fail("the folder " + textOf(folder) + " does not exist");
        }
        if (!fs::is_directory(folder, error)) {
            fail(textOf(folder) + " is not a folder");
        }
        const bool fresh = !fs::exists(path, error);
        if (settings.reading) {
            openToRead(fresh, settings.cancel);
            return;
        }
        // The journal lives in files beside the record, made and removed as it is used.
        if (!folderWritable(textOf(folder))) {
            fail("the folder " + textOf(folder) + " is not writable, and SQLite keeps the record's journal "
                 "beside it (" + textOf(path.filename()) + "-wal): let this user write the folder");
        }
        if (fresh && settings.lookOnly) {
            return;  // a file the run would create: ready, and nothing made now
        }
        if (fresh) {
            // Made here rather than by SQLite, which would give it mode 0644 whatever the umask:
            // a folder shared by a group then shares the file (its journal files take its mode).
            std::ofstream(path, std::ios::app);
        }
        sqlite3* raw = nullptr;
        const int flags = settings.lookOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        const int opened = sqlite3_open_v2(name_.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
        db_.reset(raw);
        if (opened != SQLITE_OK) {
            failDb("cannot open it");
        }
        sqlite3_extended_result_codes(db_.get(), 1);
        sqlite3_busy_handler(db_.get(), onBusy, this);
        const Call call(*this, settings.cancel);
        // The header: a file that is no database is refused here, having read its first page alone.
        const int version = schemaVersionNow();
        if (version == schemaVersion) {
            checkColumns();  // an older table is brought up to date below
        }
        if (settings.thorough) {
            checkWholeFile();
        }
        if (settings.lookOnly) {
            return;
        }
        if (text("PRAGMA journal_mode=WAL") != "wal") {
            fail("cannot use the WAL journal (a database on a network file system?)");
        }
        exec("PRAGMA synchronous=NORMAL");
        if (sqlite3_db_readonly(db_.get(), "main") == 1) {
            fail("cannot write it (no write permission)");
        }
        // A schema up to date needs no write lock: another program's long
        // write holds no upload back. Only an upgrade waits for the lock.
        if (version != schemaVersion) {
            exec("BEGIN IMMEDIATE");
            upgradeFrom(schemaVersionNow());
            exec("COMMIT");
        }
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_.get(), insertStatement("?").c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            failDb("cannot prepare the row");
        }
        insert_.reset(statement);
    }

    void write(const UploadRow& row, const Cancel& stop) override {
        const auto turn = takeTurn(turn_, stop, busySeconds, name_);
        const Call call(*this, stop);
        sqlite3_stmt* statement = insert_.get();
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        const std::vector<Value> values = rowValues(row);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const int at = static_cast<int>(i + 1);
            if (const auto* s = std::get_if<std::string>(&values[i])) {
                sqlite3_bind_text(statement, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
            } else if (const auto* n = std::get_if<std::int64_t>(&values[i])) {
                sqlite3_bind_int64(statement, at, *n);
            } else if (const auto* d = std::get_if<double>(&values[i])) {
                sqlite3_bind_double(statement, at, *d);
            } else {
                sqlite3_bind_null(statement, at);
            }
        }
        const int step = sqlite3_step(statement);
        const std::string why = sqlite3_errmsg(db_.get());
        sqlite3_reset(statement);
        throwIfStopped();
        if (step != SQLITE_DONE) {
            fail("the row was not written: " + why);
        }
    }

    const std::string& name() const override { return name_; }

    std::optional<std::string> passedAt(const std::string& usbSerial, const std::string& imageSha256,
                                        const Cancel& stop) override {
        const auto turn = takeTurn(turn_, stop, busySeconds, name_);
        const Call call(*this, stop);
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), passedAtStatement("?", "finished").c_str(), -1, &raw, nullptr) != SQLITE_OK) {
            failDb("cannot be asked");
        }
        const Statement statement(raw);
        sqlite3_bind_text(raw, 1, usbSerial.data(), static_cast<int>(usbSerial.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(raw, 2, imageSha256.data(), static_cast<int>(imageSha256.size()), SQLITE_TRANSIENT);
        const int step = sqlite3_step(raw);
        if (step != SQLITE_ROW && step != SQLITE_DONE) {
            failDb("cannot be asked");
        }
        throwIfStopped();
        const unsigned char* value = step == SQLITE_ROW ? sqlite3_column_text(raw, 0) : nullptr;
        return value ? std::optional<std::string>(reinterpret_cast<const char*>(value)) : std::nullopt;
    }

    void readAttempts(const Window& window, const std::function<void(const YieldAttempt&)>& take,
                      const Cancel& stop) override {
        const Call call(*this, stop);
        // A record from before the adapter's serial number was kept has none.
        const bool serials =
            text("SELECT count(*) FROM pragma_table_info('uploads') WHERE name = 'usb_serial'") != "0";
        std::string sql = std::string("SELECT started, finished, seconds, result, code, station, operator, image, "
                                      "label, ") +
                          (serials ? "usb_serial" : "NULL") + ", run, port FROM uploads WHERE 1";
        // The record's times are all of one form, 2026-12-16T15:52:35.123Z: as text, they sort as times.
        if (window.since) {
            sql += " AND started >= ?1";
        }
        if (window.until) {
            sql += " AND started < ?2";
        }
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
            failDb("cannot be read");
        }
        const Statement statement(raw);
        const std::string since = window.since ? isoMillis(*window.since) : "";
        const std::string until = window.until ? isoMillis(*window.until) : "";
        if (window.since) {
            sqlite3_bind_text(raw, 1, since.data(), static_cast<int>(since.size()), SQLITE_STATIC);
        }
        if (window.until) {
            sqlite3_bind_text(raw, 2, until.data(), static_cast<int>(until.size()), SQLITE_STATIC);
        }
        const auto field = [raw](int column) -> Field {
            if (sqlite3_column_type(raw, column) == SQLITE_NULL) {
                return std::nullopt;
            }
            const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
            return std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(raw, column)));
        };
        YieldAttempt attempt;
        int step = SQLITE_ROW;
        for (std::size_t row = 0; (step = sqlite3_step(raw)) == SQLITE_ROW; ++row) {
            if (row % 65536 == 0) {
                throwIfCancelled(stop);
            }
            const auto started = parseRecordTime(field(0).value_or(""));
            const auto finished = parseRecordTime(field(1).value_or(""));
            if (!started || !finished) {
                continue;  // not written by this program: no time to place it by
            }
            attempt.started = *started;
            attempt.finished = *finished;
            attempt.seconds = sqlite3_column_double(raw, 2);
            attempt.success = field(3) == "success";
            attempt.code = field(4);
            attempt.station = field(5);
            attempt.operatorName = field(6);
            attempt.image = field(7);
            attempt.label = field(8);
            attempt.usbSerial = field(9);
            attempt.run = field(10);
            attempt.port = field(11);
            take(attempt);
        }
        throwIfStopped();
        if (step != SQLITE_DONE) {
            failDb("cannot be read");
        }
    }

    SpoolPlace spoolPlace() const override { return {name_ + ".spool", true}; }

private:
    // One call into SQLite: its busy waits end at its deadline or once `cancel` is requested.
    class Call {
    public:
        Call(SqliteStore& store, const Cancel& cancel) : store_(store) {
            store_.clock_ = systemClock(cancel);
            store_.deadline_ = store_.clock_.now() + busySeconds;
            store_.stopped_ = false;
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        ~Call() { store_.clock_ = Clock{}; }

    private:
        SqliteStore& store_;
    };

    // SQLite's busy handler: 0 gives up (SQLITE_BUSY), anything else looks again.
    static int onBusy(void* context, int) {
        auto& store = *static_cast<SqliteStore*>(context);
        if (!store.clock_.now || store.clock_.now() >= store.deadline_) {
            return 0;
        }
        try {
            store.clock_.sleep(busyLook);
        } catch (const Interrupted& interrupted) {
            store.stopped_ = true;
            store.stopWords_ = interrupted.what();
            store.stopName_ = interrupted.signal;
            return 0;
        }
        return 1;
    }

    void throwIfStopped() const {
        if (stopped_) {
            throw Interrupted(stopWords_, stopName_);
        }
    }

    int schemaVersionNow() {
        const int version = std::stoi(text("PRAGMA user_version"));
        if (version > schemaVersion) {
            fail("its schema is version " + std::to_string(version) + ", newer than this program's (" +
                 std::to_string(schemaVersion) + "): use a newer boardflash");
        }
        return version;
    }

    // Inside the write transaction: from `version` up to this program's.
    void upgradeFrom(int version) {
        for (int next = version; next < schemaVersion; ++next) {
            exec(upgrades[next]);
        }
        exec("PRAGMA user_version=" + std::to_string(schemaVersion));
    }

    // Read only: the file as it is, never made nor changed.
    void openToRead(bool fresh, const Cancel& cancel) {
        if (fresh) {
            fail("no record here: nothing has been recorded into this file");
        }
        sqlite3* raw = nullptr;
        const int opened = sqlite3_open_v2(name_.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        db_.reset(raw);
        if (opened != SQLITE_OK) {
            failDb("cannot open it");
        }
        sqlite3_extended_result_codes(db_.get(), 1);
        sqlite3_busy_handler(db_.get(), onBusy, this);
        const Call call(*this, cancel);
        if (schemaVersionNow() == 0) {
            fail("no record here: the file holds no table of uploads");
        }
    }

    [[noreturn]] void fail(const std::string& why) const { throw HistoryError(name_, why); }

    [[noreturn]] void failDb(const std::string& what) const {
        throwIfStopped();
        fail(what + ": " + (db_ ? oneLine(sqlite3_errmsg(db_.get())) : "out of memory"));
    }

    // The table's columns from the schema's pages alone: a table someone
    // changed by hand is refused before the first row fails.
    void checkColumns() {
        std::vector<std::string> missing;
        for (const std::string& column : rowColumns) {
            if (text("SELECT count(*) FROM pragma_table_info('uploads') WHERE name = '" + column + "'") == "0") {
                missing.push_back(column);
            }
        }
        if (!missing.empty()) {
            std::string names;
            for (const std::string& column : missing) {
                names += (names.empty() ? "" : ", ") + column;
            }
            fail("its table uploads lacks the column(s) " + names);
        }
    }

    // Every page read (--check): what SQLite finds, on one line.
    void checkWholeFile() {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), "PRAGMA quick_check", -1, &raw, nullptr) != SQLITE_OK) {
            failDb("cannot check it");
        }
        const Statement statement(raw);
        std::string first;
        int problems = 0;
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
            const unsigned char* line = sqlite3_column_text(raw, 0);
            const std::string found = line ? reinterpret_cast<const char*>(line) : "";
            if (found == "ok") {
                return;
            }
            if (problems++ == 0) {
                first = found;
            }
        }
        if (step != SQLITE_DONE) {
            failDb("the file is damaged");
        }
        fail("the file is damaged: " + oneLine(first) +
             (problems > 1 ? " (and " + std::to_string(problems - 1) + " more problems)" : ""));
    }

    void exec(const std::string& sql) {
        if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            const std::string why = sqlite3_errmsg(db_.get());
            sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throwIfStopped();
            fail("cannot use it: " + why);
        }
    }

    // The first column of the statement's first row, as text.
    std::string text(const std::string& sql) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
            failDb("cannot use it");
        }
        const Statement statement(raw);
        const int step = sqlite3_step(raw);
        if (step != SQLITE_ROW && step != SQLITE_DONE) {
            failDb("cannot use it");
        }
        const unsigned char* value = step == SQLITE_ROW ? sqlite3_column_text(raw, 0) : nullptr;
        return value ? reinterpret_cast<const char*>(value) : "";
    }

    std::string name_;
    Db db_;
    Statement insert_;
    std::mutex turn_;  // write() and passedAt() from different threads take turns on the one connection
    Clock clock_;
    double deadline_ = 0;
    bool stopped_ = false;
    std::string stopWords_;
    std::string stopName_;
};

}  // namespace

std::unique_ptr<Store> openSqliteStore(const std::string& path, const OpenSettings& settings) {
    auto store = std::make_unique<SqliteStore>(path);
    store->open(settings);
    return store;
}

}  // namespace boardflash
