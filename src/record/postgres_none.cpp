// A build without libpq (the Windows program): a postgresql:// store is
// refused with a clear word, before any port opens.
#include "record/destination.h"
#include "record/store.h"

namespace boardflash {

std::unique_ptr<Store> openPostgresStore(const std::string& conninfo, const OpenSettings&) {
    throw HistoryError(maskedPostgresUrl(conninfo),
                       "this build of boardflash has no PostgreSQL client: record into a SQLite file here, "
                       "or run the Linux build for a shared PostgreSQL record");
}

std::string maskedPostgresUrl(const std::string& conninfo) {
    return maskedDestination(conninfo);
}

}  // namespace boardflash
