// Where the record goes: a SQLite file on this machine, or a PostgreSQL
// database that several stations share. A store is opened and checked before
// any port opens, and takes rows from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "os/cancel.h"
#include "record/row.h"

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
    // Interrupted). Called from one thread at a time. Throws HistoryError
    // when the row was not written, or may not have been.
    virtual void write(const UploadRow& row, const Cancel& stop) = 0;
    // The store as messages name it, any password masked.
    virtual const std::string& name() const = 0;
    // Where the rows that could not be written wait for the next run into
    // this store: a folder of its own, named without any password.
    virtual std::string spoolFolder() const = 0;
};

// The schema's version this program writes; a store at a higher one is refused.
inline constexpr int schemaVersion = 2;

// Whether DEST names a PostgreSQL database rather than a SQLite file.
bool isPostgresUrl(const std::string& dest);

// Opens the store DEST names (a SQLite file, created when missing, or a
// postgresql:// URL), brings its schema up to date and checks that rows can
// be written. Every wait is bounded and watches `cancel` (Interrupted).
// Throws HistoryError.
std::unique_ptr<Store> openStore(const std::string& dest, const Cancel& cancel);

// The backends; openStore chooses.
std::unique_ptr<Store> openSqliteStore(const std::string& path, const Cancel& cancel);
std::unique_ptr<Store> openPostgresStore(const std::string& url, const Cancel& cancel);
// A postgresql:// URL with its password replaced by "***" (rebuilt by libpq
// where the build has it, from the URL's host, port, database and user).
std::string maskedPostgresUrl(const std::string& url);
// The same from the text alone, for a URL libpq cannot read: the password
// after "user:" and the value of a password= parameter become "***".
std::string maskedUrlText(const std::string& url);

// A row's values in the order of rowColumns: null, text, integer or real.
using Value = std::variant<std::monostate, std::string, std::int64_t, double>;
extern const std::vector<std::string> rowColumns;
std::vector<Value> rowValues(const UploadRow& row);

// "INSERT INTO uploads (...) VALUES (P1, ...) ON CONFLICT (attempt_id) DO
// NOTHING", each placeholder `mark` and its number.
std::string insertStatement(const std::string& mark);

// The upgrade that gives every row its attempt's id, unique: the same in
// both stores' SQL.
inline constexpr const char* attemptIdUpgrade =
    "ALTER TABLE uploads ADD COLUMN attempt_id text;"
    "CREATE UNIQUE INDEX uploads_attempt_id ON uploads (attempt_id);";

}  // namespace boardflash
