// Where the record goes: a SQLite file on this machine, or a PostgreSQL
// database that several stations share. A store is opened and checked before
// any port opens, and takes rows from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "os/cancel.h"
#include "record/row.h"
#include "yield/figures.h"

namespace boardflash {

// A store that cannot be used, or a row it did not take. `store` names it
// as the user gave it, any password masked; `cause` says why.
struct HistoryError : std::runtime_error {
    HistoryError(const std::string& storeName, const std::string& why)
        : std::runtime_error(storeName + ": " + why), store(storeName), cause(why) {}
    std::string store;
    std::string cause;
};

class Store {
public:
    virtual ~Store() = default;
    // Adds the row in a transaction of its own, unless the store holds a row
    // of its attempt id already (a retry, a replay). Returns within the
    // store's own time limits, and soon after `stop` is requested (throwing
    // Interrupted). Called from one thread at a time (passedAt aside). Throws
    // HistoryError when the row was not written, or may not have been.
    virtual void write(const UploadRow& row, const Cancel& stop) = 0;
    // The store as messages name it, any password masked.
    virtual const std::string& name() const = 0;
    // When an upload last succeeded on the adapter with this USB serial
    // number with the image of this SHA-256 (its finished time), if ever.
    // May be called beside write() from another thread: the two take turns,
    // the wait for the other's turn and the question itself both bounded and
    // ending with Interrupted once `stop` is requested. Throws HistoryError
    // when the store cannot be asked.
    virtual std::optional<std::string> passedAt(const std::string& usbSerial, const std::string& imageSha256,
                                                const Cancel& stop) = 0;
    // Where the rows that could not be written wait for the next run into
    // this store: a folder of its own, named without any password; shared
    // as the store is (beside a SQLite file), or private to this user.
    struct SpoolPlace {
        std::string folder;
        bool shared = false;
    };
    virtual SpoolPlace spoolPlace() const = 0;
    // Hands each attempt that started in the window to `take`, in no
    // particular order; the values it points to last for the call alone.
    // Bounded as write is. Throws HistoryError.
    struct Window {
        std::optional<UtcMillis> since;  // inclusive
        std::optional<UtcMillis> until;  // exclusive
    };
    virtual void readAttempts(const Window& window, const std::function<void(const YieldAttempt&)>& take,
                              const Cancel& stop) = 0;
};

// The schema's version this program writes; a store at a higher one is refused.
inline constexpr int schemaVersion = 4;

// What opening a store does besides making sure rows can be written.
struct OpenSettings {
    // Create the schema, or bring it up to date, even where a run would not
    // need to (--init-history); a plain run does so only when it must.
    bool initialize = false;
    // Read the whole SQLite file for damage (--check): a run only reads its header and schema.
    bool thorough = false;
    // Create nothing: a store that is missing or out of date and that could be
    // made so is taken as ready (--check).
    bool lookOnly = false;
    // Every wait of the opening is bounded and ends with Interrupted once this is requested.
    Cancel cancel;
    // Only read (--yield): a store with no record yet is refused rather than
    // made, nothing is changed, and a role that may only read it will do.
    bool reading = false;
};

// Opens the store DEST names (a SQLite file, created when missing, or a
// PostgreSQL URL or key/value string), brings its schema up to date where it
// must and may, and checks that rows can be written. Throws HistoryError,
// DEST's secrets masked in it.
std::unique_ptr<Store> openStore(const std::string& dest, const OpenSettings& settings = {});

// The backends; openStore chooses. `conninfo` is a URL or a key/value string.
std::unique_ptr<Store> openSqliteStore(const std::string& path, const OpenSettings& settings = {});
std::unique_ptr<Store> openPostgresStore(const std::string& conninfo, const OpenSettings& settings = {});
// A postgresql:// URL with its password replaced by "***" (rebuilt by libpq
// where the build has it, from the URL's host, port, database and user); a
// key/value string or a URL libpq cannot read masked from its text alone.
std::string maskedPostgresUrl(const std::string& conninfo);

// The statement that finds when a board last passed: its two parameters,
// each `mark` and its number, are the USB serial number and the image's SHA-256.
// `finished` is the column as ISO 8601 UTC text in the store's dialect.
std::string passedAtStatement(const std::string& mark, const std::string& finished);

// A row's values in the order of rowColumns: null, text, integer or real.
using Value = std::variant<std::monostate, std::string, std::int64_t, double>;
extern const std::vector<std::string> rowColumns;
std::vector<Value> rowValues(const UploadRow& row);

// The store's turn for one call, where passedAt may come beside write():
// waited for up to `seconds`, in short looks that hear `stop` (Interrupted);
// a turn not had by then throws HistoryError naming `storeName`.
std::unique_lock<std::mutex> takeTurn(std::mutex& turn, const Cancel& stop, double seconds,
                                      const std::string& storeName);

// A library's message on one line: its lines joined, its tabs and trailing line end dropped.
std::string oneLine(const std::string& text);

// "INSERT INTO uploads (...) VALUES (P1, ...) ON CONFLICT DO NOTHING", each
// placeholder `mark` and its number: a row whose attempt id is there already
// is left alone. Without a conflict target, a role that may only insert may
// do it (naming the column would take SELECT on it).
std::string insertStatement(const std::string& mark);

// The upgrade that gives every row its attempt's id, unique: the same in
// both stores' SQL.
inline constexpr const char* attemptIdUpgrade =
    "ALTER TABLE uploads ADD COLUMN attempt_id text;"
    "CREATE UNIQUE INDEX uploads_attempt_id ON uploads (attempt_id);";

}  // namespace boardflash
