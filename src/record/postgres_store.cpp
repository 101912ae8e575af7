// The record in a PostgreSQL database that several stations share: one
// connection per run, a row per statement (its own transaction), the schema
// made or brought up to date under an advisory lock so that stations starting
// together do not race, and the password kept out of every message.
//
// Nothing waits on the server unbounded or deaf to Ctrl-C: the connection is
// made without blocking (connect_timeout as well), the server is told
// statement_timeout and lock_timeout, and every answer is awaited with poll()
// under a deadline, watching the cancellation. A wait that ends early sends
// the server a cancel request and closes the connection; the next row opens a
// new one. libpq is reached through record/libpq.h, loaded at run time.
#include <poll.h>

#include <cctype>
#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

#include "os/bounded_call.h"
#include "os/clock.h"
#include "os/posix_wait.h"
#include "os/host.h"
#include "record/libpq.h"
#include "record/store.h"

namespace boardflash {

namespace {

// Seconds: the connect, the server's own limits on a statement and on a lock
// it waits for, and ours on an answer (past the server's, for a server that
// says nothing at all).
constexpr double connectSeconds = 10;
constexpr const char* serverLimits = "-c statement_timeout=10000 -c lock_timeout=10000";
constexpr double answerSeconds = 12;
constexpr double cancelSeconds = 1;  // for the cancel request's own connection
// Held while the schema is checked; any number that other programs are unlikely to pick.
constexpr const char* schemaLock = "SELECT pg_advisory_xact_lock(4711022601)";

const char* const upgrades[] = {
    "CREATE TABLE uploads ("
    " id bigserial PRIMARY KEY,"
    " run text NOT NULL, attempt integer NOT NULL,"
    " started timestamptz NOT NULL, finished timestamptz NOT NULL, seconds double precision NOT NULL,"
    " station text NOT NULL, operator text, label text,"
    " port text, adapter text, board text,"
    " image text, image_bytes bigint, image_sha256 text,"
    " bytes bigint NOT NULL, result text NOT NULL CHECK (result IN ('success', 'fail')),"
    " code text, message text, tool_version text NOT NULL);"
    "CREATE INDEX uploads_started ON uploads (started);"
    "CREATE INDEX uploads_label ON uploads (label);"
    "CREATE INDEX uploads_image_sha256 ON uploads (image_sha256);",
    attemptIdUpgrade,
};
static_assert(std::size(upgrades) == schemaVersion);

struct FreeOptions {
    void operator()(PQconninfoOption* options) const { libpq().conninfoFree(options); }
};
struct FinishConnection {
    void operator()(PGconn* connection) const { libpq().finish(connection); }
};
struct ClearResult {
    void operator()(PGresult* result) const { libpq().clear(result); }
};
using Options = std::unique_ptr<PQconninfoOption, FreeOptions>;
using Connection = std::unique_ptr<PGconn, FinishConnection>;
using Result = std::unique_ptr<PGresult, ClearResult>;

Options parse(const std::string& url) {
    char* error = nullptr;
    Options options(libpq().conninfoParse(url.c_str(), &error));
    // libpq's words may quote the URL, password and all: they are not repeated.
    libpq().freemem(error);
    return options;
}

// Text PostgreSQL takes: bytes that are not UTF-8 (a path in another
// encoding, say) become U+FFFD rather than costing the row.
std::string utf8(const std::string& text) {
    using nlohmann::json;
    return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

// A spool folder's name for the database: where it is and who writes, never the password.
std::string storeKey(const PQconninfoOption* options) {
    std::string key = "postgresql";
    for (const char* wanted : {"host", "hostaddr", "port", "dbname", "user"}) {
        for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
            if (option->val != nullptr && std::string_view(option->keyword) == wanted) {
                key += std::string("-") + option->val;
            }
        }
    }
    std::string name;
    for (const unsigned char c : key) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            name += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            name += escaped;
        }
    }
    return name;
}

// libpq's message on one line: its lines joined, its tabs and trailing line end dropped.
std::string oneLine(const std::string& text) {
    std::string line;
    for (const char c : text) {
        if (c == '\n' || c == '\t') {
            if (!line.empty() && line.back() != ' ') {
                line += ' ';
            }
        } else {
            line += c;
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

void quiet(void*, const char*) {}  // notices such as "relation already exists, skipping"

class PostgresStore : public Store {
public:
    explicit PostgresStore(const std::string& url) : name_(maskedPostgresUrl(url)) {}

    void open(const std::string& url, const Cancel& cancel) {
        const Options options = parse(url);
        if (!options) {
            fail("not a connection URL that can be read");
        }
        key_ = storeKey(options.get());
        bool timeout = false;
        std::string limits = serverLimits;
        for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
            if (option->val == nullptr) {
                continue;
            }
            const std::string key = option->keyword;
            timeout = timeout || key == "connect_timeout";
            if (key == "options") {
                limits = std::string(option->val) + " " + serverLimits;  // ours last: they win
            } else {
                keys_.push_back(key);
                values_.push_back(option->val);
            }
        }
        if (!timeout) {
            keys_.push_back("connect_timeout");
            values_.push_back(std::to_string(static_cast<int>(connectSeconds)));
        }
        keys_.insert(keys_.end(), {"options", "client_encoding", "fallback_application_name"});
        values_.insert(values_.end(), {limits, "UTF8", "boardflash"});
        connect(cancel);
        command("BEGIN", cancel);
        run(schemaLock, {}, PGRES_TUPLES_OK, cancel);
        command("CREATE TABLE IF NOT EXISTS boardflash_schema (version integer NOT NULL)", cancel);
        const Result found = run("SELECT coalesce(max(version), 0) FROM boardflash_schema", {}, PGRES_TUPLES_OK, cancel);
        const int version = std::stoi(libpq().getvalue(found.get(), 0, 0));
        if (version > schemaVersion) {
            command("ROLLBACK", cancel);
            fail("its schema is version " + std::to_string(version) + ", newer than this program's (" +
                 std::to_string(schemaVersion) + "): use a newer boardflash");
        }
        for (int next = version; next < schemaVersion; ++next) {
            command(upgrades[next], cancel);
        }
        command("DELETE FROM boardflash_schema", cancel);
        command("INSERT INTO boardflash_schema (version) VALUES (" + std::to_string(schemaVersion) + ")", cancel);
        command("COMMIT", cancel);
    }

    void write(const UploadRow& row, const Cancel& stop) override {
        std::vector<std::string> texts;
        std::vector<const char*> params;
        const std::vector<Value> values = rowValues(row);
        texts.reserve(values.size());
        for (const Value& value : values) {
            if (const auto* s = std::get_if<std::string>(&value)) {
                texts.push_back(utf8(*s));
            } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
                texts.push_back(std::to_string(*n));
            } else if (const auto* d = std::get_if<double>(&value)) {
                char number[64];
                std::snprintf(number, sizeof number, "%.6f", *d);
                texts.push_back(number);
            } else {
                texts.emplace_back();
            }
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            params.push_back(std::holds_alternative<std::monostate>(values[i]) ? nullptr : texts[i].c_str());
        }
        const std::string sql = insertStatement("$");
        // A connection the server dropped (a restart, an administrator) is
        // made again once; the attempt id keeps a row that did land the
        // first time from landing twice.
        for (int tries = 0;; ++tries) {
            lost_ = false;
            try {
                if (!connection_) {
                    connect(stop);
                }
                run(sql, params, PGRES_COMMAND_OK, stop);
                return;
            } catch (const HistoryError&) {
                if (tries > 0 || !lost_) {
                    throw;
                }
            }
        }
    }

    const std::string& name() const override { return name_; }

    std::string spoolFolder() const override {
        const std::string state = stateFolder();
        if (state.empty()) {
            fail("no folder to keep rows in: set XDG_STATE_HOME or HOME");
        }
        return state + "/spool/" + key_;
    }

private:
    [[noreturn]] void fail(const std::string& why) const { throw HistoryError(name_, why); }

    // The connection, made without blocking: every wait under the connect
    // deadline and watching `cancel`.
    void connect(const Cancel& cancel) {
        const Libpq& pq = libpq();
        std::vector<const char*> keys;
        std::vector<const char*> values;
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            keys.push_back(keys_[i].c_str());
            values.push_back(values_[i].c_str());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        Connection connection(pq.connectStartParams(keys.data(), values.data(), 0));
        if (!connection) {
            fail("out of memory");
        }
        pq.setNoticeProcessor(connection.get(), quiet, nullptr);
        const double deadline = monotonicNow() + connectSeconds;
        PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
        while (pq.status(connection.get()) != CONNECTION_BAD && polling != PGRES_POLLING_OK &&
               polling != PGRES_POLLING_FAILED) {
            const short events = polling == PGRES_POLLING_READING ? POLLIN : POLLOUT;
            if (waitUntil(pq.socket(connection.get()), events, deadline, cancel) == 0) {
                fail("cannot connect: no answer within " + std::to_string(static_cast<int>(connectSeconds)) +
                     " s (timeout expired)");
            }
            polling = pq.connectPoll(connection.get());
        }
        if (pq.status(connection.get()) != CONNECTION_OK) {
            fail("cannot connect: " + oneLine(pq.errorMessage(connection.get())));
        }
        connection_ = std::move(connection);
    }

    // Asks the server to end the statement under way, within a second, and
    // closes the connection: a statement queued behind a lock must not run
    // on after this program gave up on it.
    void abandon() {
        const Libpq& pq = libpq();
        if (PGcancel* request = pq.getCancel(connection_.get())) {
            boundedCall(
                [request] {
                    char error[256];
                    const int sent = libpq().cancel(request, error, sizeof error);
                    libpq().freeCancel(request);
                    return sent;
                },
                systemClock(Cancel{}), monotonicNow() + cancelSeconds);
        }
        connection_.reset();
    }

    // One statement and its result, awaited under the answer deadline and watching `cancel`.
    Result run(const std::string& sql, const std::vector<const char*>& params, ExecStatusType expected,
               const Cancel& cancel) {
        const Libpq& pq = libpq();
        PGconn* connection = connection_.get();
        // Without parameters, the simple protocol: an upgrade is several statements.
        const int sent = params.empty() ? pq.sendQuery(connection, sql.c_str())
                                        : pq.sendQueryParams(connection, sql.c_str(), static_cast<int>(params.size()),
                                                             nullptr, params.data(), nullptr, nullptr, 0);
        if (sent == 0) {
            const std::string why = oneLine(pq.errorMessage(connection));
            dropIfBad();
            fail("cannot use it: " + why);
        }
        const double deadline = monotonicNow() + answerSeconds;
        try {
            while (pq.consumeInput(connection) != 0 && pq.isBusy(connection) != 0) {
                if (waitUntil(pq.socket(connection), POLLIN, deadline, cancel) == 0) {
                    abandon();
                    fail("cannot use it: no answer within " + std::to_string(static_cast<int>(answerSeconds)) + " s");
                }
            }
        } catch (const Interrupted&) {
            abandon();
            throw;
        }
        Result result;
        while (PGresult* next = pq.getResult(connection)) {
            if (!result) {
                result.reset(next);
            } else {
                pq.clear(next);
            }
        }
        if (!result || pq.resultStatus(result.get()) != expected) {
            const std::string why = oneLine(result ? pq.resultErrorMessage(result.get()) : pq.errorMessage(connection));
            dropIfBad();
            fail((expected == PGRES_COMMAND_OK && sql.starts_with("INSERT") ? "the row was not written: "
                                                                            : "cannot use it: ") +
                 why);
        }
        return result;
    }

    void command(const std::string& sql, const Cancel& cancel) { run(sql, {}, PGRES_COMMAND_OK, cancel); }

    // A connection the server closed is let go: the next call makes a new one.
    void dropIfBad() {
        if (libpq().status(connection_.get()) == CONNECTION_BAD) {
            connection_.reset();
            lost_ = true;
        }
    }

    std::string name_;
    std::string key_;
    std::vector<std::string> keys_;
    std::vector<std::string> values_;
    Connection connection_;
    bool lost_ = false;  // the last statement found the connection closed by the server
};

}  // namespace

std::unique_ptr<Store> openPostgresStore(const std::string& url, const Cancel& cancel) {
    try {
        libpq();
    } catch (const std::runtime_error& missing) {
        throw HistoryError(maskedPostgresUrl(url), missing.what());
    }
    auto store = std::make_unique<PostgresStore>(url);
    store->open(url, cancel);
    return store;
}

std::string maskedPostgresUrl(const std::string& url) {
    Options options;
    try {
        options = parse(url);
    } catch (const std::runtime_error&) {
        // no libpq here: the text alone
    }
    if (!options) {
        return maskedUrlText(url);
    }
    std::string user;
    std::string host;
    std::string port;
    std::string dbname;
    bool password = false;
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        if (option->val == nullptr) {
            continue;
        }
        const std::string key = option->keyword;
        if (key == "user") {
            user = option->val;
        } else if (key == "host") {
            host = option->val;
        } else if (key == "port") {
            port = option->val;
        } else if (key == "dbname") {
            dbname = option->val;
        } else if (key == "password") {
            password = *option->val != '\0';
        }
    }
    std::string text = url.starts_with("postgres://") ? "postgres://" : "postgresql://";
    if (!user.empty() || password) {
        text += user + (password ? ":***" : "") + "@";
    }
    text += host.find(':') != std::string::npos && host.find(',') == std::string::npos ? "[" + host + "]" : host;
    if (!port.empty()) {
        text += ":" + port;
    }
    if (!dbname.empty()) {
        text += "/" + dbname;
    }
    return text;
}

}  // namespace boardflash
