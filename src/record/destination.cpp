#include "record/destination.h"

#include <algorithm>
#include <cctype>

namespace boardflash {

namespace {

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Where the scheme of a postgresql:// or postgres:// URL ends (after "://"), in any case; 0 when DEST is none.
std::size_t schemeEnd(const std::string& dest) {
    const std::string lower = lowered(dest.substr(0, 16));
    for (const char* scheme : {"postgresql://", "postgres://"}) {
        if (lower.starts_with(scheme)) {
            return std::char_traits<char>::length(scheme);
        }
    }
    return 0;
}

// The words a PostgreSQL key/value string begins with; a file name rarely does.
constexpr const char* connectionKeys[] = {
    "host",         "hostaddr",        "port",           "dbname",          "user",
    "password",     "passfile",        "service",        "connect_timeout", "client_encoding",
    "options",      "application_name", "sslmode",       "sslcert",         "sslkey",
    "sslpassword",  "sslrootcert",     "target_session_attrs", "require_auth", "channel_binding",
    "gssencmode",   "keepalives",      "load_balance_hosts",
};

// Each start of a "password" or "sslpassword" key in DEST with the place of its '=' after it.
// A key counts where `before` accepts the character that precedes it (none at the start).
template <typename Before>
std::vector<Span> passwordKeys(const std::string& dest, Before before) {
    const std::string lower = lowered(dest);
    std::vector<Span> keys;
    // Searches the lowered copy so that PASSWORD= counts too, but tests `before` on the original
    // bytes. For example, in "host=db password = x" the key at 8 follows a space, the spaces after
    // it are skipped to '=' at 17, and (8, 17) is kept.
    for (std::size_t at = lower.find("password"); at != std::string::npos; at = lower.find("password", at + 1)) {
        std::size_t key = at;
        // A "password" preceded by "ssl" is the sslpassword key, so the preceding-character test
        // is made before the "ssl".
        if (key >= 3 && lower.compare(key - 3, 3, "ssl") == 0) {
            key -= 3;
        }
        if (key > 0 && !before(dest[key - 1])) {
            continue;
        }
        // 8 is the length of "password"; a name that only begins with it, such as passwordx=, has
        // no '=' here and is skipped.
        std::size_t equals = at + 8;
        while (equals < dest.size() && space(dest[equals])) {
            ++equals;
        }
        if (equals < dest.size() && dest[equals] == '=') {
            keys.emplace_back(key, equals);
        }
    }
    return keys;
}

bool isKeyValue(const std::string& dest) {
    std::size_t start = 0;
    while (start < dest.size() && space(dest[start])) {
        ++start;
    }
    std::size_t end = start;
    // Only lower-case letters and '_' form the first word, so a path such as ./flash.db yields an
    // empty word that matches no key.
    while (end < dest.size() && (std::islower(static_cast<unsigned char>(dest[end])) || dest[end] == '_')) {
        ++end;
    }
    std::size_t equals = end;
    while (equals < dest.size() && space(dest[equals])) {
        ++equals;
    }
    const std::string key = dest.substr(start, end - start);
    const bool known = std::any_of(std::begin(connectionKeys), std::end(connectionKeys),
                                   [&key](const char* name) { return key == name; });
    // True when the text begins with a known key followed by '=' (host=db user=flash), or when a
    // password key stands at the start or after whitespace anywhere in it; otherwise DEST is
    // treated as a file name.
    return (known && equals < dest.size() && dest[equals] == '=') ||
           !passwordKeys(dest, [](char c) { return space(c); }).empty();
}

std::vector<Span> urlSecrets(const std::string& dest, std::size_t from) {
    std::vector<Span> spans;
    std::size_t query = dest.size();
    // In a URL a password parameter counts only right after '?' or '&'.
    const auto keys = passwordKeys(dest, [](char c) { return c == '?' || c == '&'; });
    for (const Span& key : keys) {
        // Only the first such parameter is taken: its value runs to the end of DEST and so covers
        // any later one as well.
        if (key.first > from) {
            // A password parameter's value may hold an '&' of its own: all of the rest is covered.
            spans.emplace_back(key.second + 1, dest.size());
            query = key.first - 1;
            break;
        }
    }
    // rfind takes the last '@' before the query, so an unencoded '@' inside the password leaves
    // the whole password in the span.
    const std::size_t at = dest.rfind('@', query == 0 ? 0 : query - 1);
    if (at != std::string::npos && at >= from) {
        if (const std::size_t colon = dest.find(':', from); colon < at) {
            // Inserted at the front so the user-info span comes before the parameter's, in the
            // order of their offsets.
            spans.insert(spans.begin(), Span{colon + 1, at});
        }
    }
    return spans;
}

std::vector<Span> keyValueSecrets(const std::string& dest) {
    std::vector<Span> spans;
    for (const Span& key : passwordKeys(dest, [](char c) { return space(c); })) {
        std::size_t value = key.second + 1;
        while (value < dest.size() && space(dest[value])) {
            ++value;
        }
        std::size_t end = value;
        // A quoted value keeps its quotes in the span, and a backslash skips the byte after it so
        // an escaped quote does not end the value. For password='a\'b' the span is (9, 15).
        if (end < dest.size() && dest[end] == '\'') {
            for (++end; end < dest.size() && dest[end] != '\''; ++end) {
                end += dest[end] == '\\' ? 1 : 0;
            }
            // Takes the closing quote too, and stops at the end of DEST when the quote is never
            // closed.
            end = std::min(end + 1, dest.size());
        } else {
            // An unquoted value ends at the first whitespace.
            while (end < dest.size() && !space(dest[end])) {
                ++end;
            }
        }
        spans.emplace_back(value, end);
    }
    return spans;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string percentDecoded(const std::string& text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a '%' followed by two hex digits is decoded; any other '%' is kept as it is.
        if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    // An empty `what` would match at every position and the loop would never end.
    if (what.empty()) {
        return;
    }
    // The search resumes past the inserted text, so a replacement that contains `what` is not
    // matched again.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

}  // namespace

std::vector<Span> secretSpans(const std::string& dest) {
    // The URL test comes first. Text that is neither a URL nor a key/value string, such as a
    // SQLite path, yields no spans.
    if (const std::size_t from = schemeEnd(dest); from > 0) {
        return urlSecrets(dest, from);
    }
    return isKeyValue(dest) ? keyValueSecrets(dest) : std::vector<Span>{};
}

std::string maskedDestination(const std::string& dest) {
    std::string text = dest;
    const std::vector<Span> spans = secretSpans(dest);
    // Replacing from the last span back leaves the offsets of earlier spans valid, since each
    // replacement changes the length only after them.
    for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
        text.replace(span->first, span->second - span->first, "***");
    }
    return text;
}

std::string withoutSecrets(const std::string& text, const std::string& dest) {
    std::string clean = text;
    // The whole DEST is replaced first, so a message that quotes it in full shows it exactly as
    // maskedDestination does.
    replaceAll(clean, dest, maskedDestination(dest));
    for (const Span& span : secretSpans(dest)) {
        std::string secret = dest.substr(span.first, span.second - span.first);
        // A quoted key/value password is also searched without its quotes, in case a message
        // quotes the value alone.
        if (secret.size() >= 2 && secret.front() == '\'' && secret.back() == '\'') {
            secret = secret.substr(1, secret.size() - 2);
        }
        replaceAll(clean, secret, "***");
        replaceAll(clean, percentDecoded(secret), "***");
        // A library that split the text at one of these quotes a piece of the secret alone.
        for (std::size_t from = 0; from < secret.size();) {
            const std::size_t end = std::min(secret.find_first_of("&=/@?#:' ", from), secret.size());
            // Pieces are the secret split at these separators, and only pieces shorter than the
            // whole secret are replaced, since the whole was already handled. For example, p@ss:w
            // gives p, ss and w.
            if (end > from && end - from < secret.size()) {
                replaceAll(clean, secret.substr(from, end - from), "***");
            }
            from = end + 1;
        }
    }
    return clean;
}

Destination readDestination(const std::string& dest) {
    const std::string shown = maskedDestination(dest);
    const auto refuse = [&shown](const std::string& why) { return DestinationError{shown, why}; };
    // Each refusal carries the masked form, so an error shows no password.
    if (dest.empty()) {
        throw refuse("no store named: give a SQLite file or a postgresql:// URL");
    }
    if (dest.front() == '-') {
        throw refuse("looks like an option, not a store: a file whose name begins with '-' is written ./" + dest);
    }
    if (dest == ":memory:") {
        throw refuse("SQLite's database in memory ends with the run, which a record must outlive: name a file");
    }
    if (const std::size_t from = schemeEnd(dest); from > 0) {
        const std::vector<Span> spans = urlSecrets(dest, from);
        for (const Span& span : spans) {
            const std::string secret = dest.substr(span.first, span.second - span.first);
            // The user-info's password ends at an '@'; a password parameter's runs to the end.
            if (span.second < dest.size() && secret.find_first_of("/@?#") != std::string::npos) {
                throw refuse("the password in the URL holds a '/', '@', '?' or '#' as it is: percent-encode "
                             "it (%2F, %40, %3F, %23), or keep it out of the URL (PGPASSFILE, PGPASSWORD, "
                             "a service file)");
            }
        }
        // Only the scheme is lowered; the rest, password included, passes on byte for byte.
        return {StoreKind::postgres, lowered(dest.substr(0, from)) + dest.substr(from), shown};
    }
    if (isKeyValue(dest)) {
        return {StoreKind::postgres, dest, shown};
    }
    // No secrets are looked for in a SQLite path, so it is shown as given.
    return {StoreKind::sqlite, dest, dest};
}

}  // namespace boardflash
