// libpq found at run time by its soname, the one Debian's libpq5 installs.
#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "record/libpq.h"

namespace boardflash {

namespace {

constexpr const char* soname = "libpq.so.5";

// The table and, when loading failed, the reason; an empty error means every slot was found.
struct Loaded {
    Libpq table{};
    std::string error;
};

template <class Function>
void find(void* library, const char* symbol, Function& slot, std::string& error) {
    slot = reinterpret_cast<Function>(::dlsym(library, symbol));
    // Only the first missing symbol is reported, so the message names the earliest one in load's
    // order; later lookups still run and fill the slots they can.
    if (slot == nullptr && error.empty()) {
        error = std::string("the PostgreSQL client library ") + soname + " has no " + symbol +
                ": it is too old (install a newer libpq5)";
    }
}

// Yields either a filled table with an empty error, or an error; when dlopen fails, the table
// stays value-initialised (all null) and no symbol is looked up.
Loaded load() {
    Loaded loaded;
    // Never closed: the table stays valid for the rest of the run.
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        loaded.error = std::string("the PostgreSQL client library ") + soname +
                       " is not installed: install it (Debian and Ubuntu: apt install libpq5) to use a "
                       "PostgreSQL record";
        return loaded;
    }
    // Short aliases so each lookup fits on one line; every field of Libpq is filled by exactly one
    // find below.
    Libpq& t = loaded.table;
    std::string& e = loaded.error;
    find(library, "PQconnectStartParams", t.connectStartParams, e);
    find(library, "PQconnectPoll", t.connectPoll, e);
    find(library, "PQstatus", t.status, e);
    find(library, "PQsocket", t.socket, e);
    find(library, "PQerrorMessage", t.errorMessage, e);
    find(library, "PQfinish", t.finish, e);
    find(library, "PQsetNoticeProcessor", t.setNoticeProcessor, e);
    find(library, "PQsendQuery", t.sendQuery, e);
    find(library, "PQsendQueryParams", t.sendQueryParams, e);
    find(library, "PQconsumeInput", t.consumeInput, e);
    find(library, "PQisBusy", t.isBusy, e);
    find(library, "PQgetResult", t.getResult, e);
    find(library, "PQresultStatus", t.resultStatus, e);
    find(library, "PQresultErrorMessage", t.resultErrorMessage, e);
    find(library, "PQresultErrorField", t.resultErrorField, e);
    find(library, "PQclear", t.clear, e);
    find(library, "PQntuples", t.ntuples, e);
    find(library, "PQgetvalue", t.getvalue, e);
    find(library, "PQgetisnull", t.getisnull, e);
    find(library, "PQgetCancel", t.getCancel, e);
    find(library, "PQcancel", t.cancel, e);
    find(library, "PQfreeCancel", t.freeCancel, e);
    find(library, "PQconninfoParse", t.conninfoParse, e);
    find(library, "PQconninfoFree", t.conninfoFree, e);
    find(library, "PQfreemem", t.freemem, e);
    find(library, "PQflush", t.flush, e);
    find(library, "PQsetnonblocking", t.setnonblocking, e);
    return loaded;
}

}  // namespace

const Libpq& libpq() {
    // A function-local static, so load runs once even when several threads call at first; a failed
    // load is kept too, and each later call throws the same text without trying dlopen again.
    static const Loaded loaded = load();
    if (!loaded.error.empty()) {
        throw std::runtime_error(loaded.error);
    }
    return loaded.table;
}

}  // namespace boardflash
