// The record in a SQLite file. WAL journal, so that several processes write
// one file at once, each waiting for the others up to the busy timeout, and a
// kill at any moment leaves the file sound with every row committed before it.
// synchronous=NORMAL: in WAL mode a commit then costs no fsync (the log is
// synced at checkpoints), which keeps the rows of many boards ending together
// from queueing behind each other's disk flushes; a process killed loses
// nothing, only a power cut may lose the last rows, never the file.
#include <sqlite3.h>

#include <filesystem>
#include <mutex>

#include "record/store.h"

namespace boardflash {

namespace {

namespace fs = std::filesystem;

constexpr int busyMilliseconds = 10000;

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

    void open() {
        const fs::path path = pathOf(name_);
        std::error_code error;
        if (fs::is_directory(path, error)) {
            fail("is a folder, not a database file");
        }
        if (const fs::path folder = path.parent_path(); !folder.empty()) {
            if (!fs::exists(folder, error)) {
                fail("the folder " + textOf(folder) + " does not exist");
            }
            if (!fs::is_directory(folder, error)) {
                fail(textOf(folder) + " is not a folder");
            }
        }
        sqlite3* raw = nullptr;
        const int opened = sqlite3_open_v2(name_.c_str(), &raw,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        db_.reset(raw);
        if (opened != SQLITE_OK) {
            failDb("cannot open it");
        }
        sqlite3_extended_result_codes(db_.get(), 1);
        sqlite3_busy_timeout(db_.get(), busyMilliseconds);
        if (text("PRAGMA journal_mode=WAL") != "wal") {
            fail("cannot use the WAL journal (a database on a network file system?)");
        }
        exec("PRAGMA synchronous=NORMAL");
        if (const std::string check = text("PRAGMA quick_check"); check != "ok") {
            fail("the file is damaged: " + check);
        }
        // BEGIN IMMEDIATE takes the write lock: a file this user may not
        // write is refused now, not after the first upload.
        exec("BEGIN IMMEDIATE");
        const int version = std::stoi(text("PRAGMA user_version"));
        if (version > schemaVersion) {
            exec("ROLLBACK");
            fail("its schema is version " + std::to_string(version) + ", newer than this program's (" +
                 std::to_string(schemaVersion) + "): use a newer boardflash");
        }
        for (int next = version; next < schemaVersion; ++next) {
            exec(upgrades[next]);
        }
        exec("PRAGMA user_version=" + std::to_string(schemaVersion));
        exec("COMMIT");
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_.get(), insertStatement("?").c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            failDb("cannot prepare the row");
        }
        insert_.reset(statement);
    }

    void write(const UploadRow& row) override {
        const std::lock_guard lock(mutex_);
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
        if (sqlite3_step(statement) != SQLITE_DONE) {
            const std::string why = sqlite3_errmsg(db_.get());
            sqlite3_reset(statement);
            fail("the row was not written: " + why);
        }
        sqlite3_reset(statement);
    }

    const std::string& name() const override { return name_; }

private:
    [[noreturn]] void fail(const std::string& why) const { throw HistoryError(name_, why); }

    [[noreturn]] void failDb(const std::string& what) const {
        fail(what + ": " + (db_ ? sqlite3_errmsg(db_.get()) : "out of memory"));
    }

    void exec(const std::string& sql) {
        if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            failDb("cannot use it");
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
    std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Store> openSqliteStore(const std::string& path) {
    auto store = std::make_unique<SqliteStore>(path);
    store->open();
    return store;
}

}  // namespace boardflash
