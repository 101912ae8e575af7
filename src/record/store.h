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
    // Adds the row in a transaction of its own. Safe to call from several
    // threads. Throws HistoryError when the row was not written.
    virtual void write(const UploadRow& row) = 0;
    // The store as messages name it, any password masked.
    virtual const std::string& name() const = 0;
};

// The schema's version this program writes; a store at a higher one is refused.
inline constexpr int schemaVersion = 2;

// Whether DEST names a PostgreSQL database rather than a SQLite file.
bool isPostgresUrl(const std::string& dest);

// Opens the store DEST names (a SQLite file, created when missing, or a
// postgresql:// URL), brings its schema up to date and checks that rows can
// be written. Throws HistoryError.
std::unique_ptr<Store> openStore(const std::string& dest);

// The backends; openStore chooses.
std::unique_ptr<Store> openSqliteStore(const std::string& path);
std::unique_ptr<Store> openPostgresStore(const std::string& url);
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

// "INSERT INTO uploads (...) VALUES (P1, ...)", each placeholder `mark` and its number.
std::string insertStatement(const std::string& mark);

}  // namespace boardflash
