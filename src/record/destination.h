// What --history names, told apart from its text alone before anything else
// reads it: a SQLite file, a postgresql:// URL (the scheme in any case) or a
// PostgreSQL key/value string (host=db user=flash ...). Its secrets (a URL's
// password, any password= or sslpassword= value) are found here, once, so that
// every message, the command line the system shows and the record see them
// masked, whatever characters the password holds.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace boardflash {

enum class StoreKind { sqlite, postgres };

// Where a secret lies in DEST: [first, second).
using Span = std::pair<std::size_t, std::size_t>;

// The secrets of DEST: in a URL, everything between the first ':' after the
// scheme and the last '@' (a password with an unencoded '@' or '/' is
// covered whole), and each password= value (to the end of a URL; to the end
// of the value, quoted or not, in a key/value string). Over-covers rather
// than miss a byte.
std::vector<Span> secretSpans(const std::string& dest);

// DEST with each secret replaced by "***".
std::string maskedDestination(const std::string& dest);

// `text` (a message that may quote DEST, or part of it) with DEST's secrets
// replaced by "***": DEST itself, each secret as written and as percent-decoded.
std::string withoutSecrets(const std::string& text, const std::string& dest);

struct Destination {
    StoreKind kind = StoreKind::sqlite;
    std::string target;  // what the store opens: the path, or the conninfo with its scheme in lower case
    std::string shown;   // DEST as messages name it, every secret masked
};

// Why DEST cannot name a store, said before anything opens it: `what` is the
// reason alone, `shown` DEST masked.
struct DestinationError {
    std::string shown;
    std::string what;
};

// DEST read: its kind, and what cannot be a record refused (throws
// DestinationError): nothing at all, an option's name ("-..."), SQLite's
// ":memory:", a URL whose password holds an unencoded '/', '@', '?' or '#'.
Destination readDestination(const std::string& dest);

}  // namespace boardflash
