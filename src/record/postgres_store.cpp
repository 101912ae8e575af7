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
#include <charconv>
#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

#include "os/bounded_call.h"
#include "os/clock.h"
#include "os/host.h"
#include "os/posix_wait.h"
#include "record/destination.h"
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
// How long a call waits for the one under way (a row and its one reconnection, or a lookup).
constexpr double turnSeconds = 2 * (connectSeconds + answerSeconds + cancelSeconds);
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
    // The slot a board was flashed in and its adapter's serial number (--watch).
    "ALTER TABLE uploads ADD COLUMN slot text;"
    "ALTER TABLE uploads ADD COLUMN usb_serial text;"
    "CREATE INDEX uploads_usb_serial ON uploads (usb_serial);",
    // The web address an image was fetched from.
    "ALTER TABLE uploads ADD COLUMN image_source text;",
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

// The conninfo's settings, or why libpq refused them (its words may quote
// the text, password and all: every secret of it is masked there).
Options parse(const std::string& conninfo, std::string* why = nullptr) {
    char* error = nullptr;
    Options options(libpq().conninfoParse(conninfo.c_str(), &error));
    if (why != nullptr && error != nullptr) {
        *why = withoutSecrets(oneLine(error), conninfo);
    }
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

void quiet(void*, const char*) {}  // notices such as "relation already exists, skipping"

class PostgresStore : public Store {
public:
    explicit PostgresStore(const std::string& conninfo) : name_(maskedPostgresUrl(conninfo)), conninfo_(conninfo) {}

    void open(const OpenSettings& settings) {
        cancel_ = settings.cancel;
        settle();
        connect();
        const int version = foundVersion();
        if (version > schemaVersion) {
            fail("its schema is version " + std::to_string(version) + ", newer than this program's (" +
                 std::to_string(schemaVersion) + "): use a newer boardflash");
        }
        if (settings.reading) {
            if (version == 0) {
                fail("no record here: the database has no table of uploads yet");
            }
            return;
        }
        if (settings.lookOnly) {
            // What a run would do, asked of the server without doing it.
            if (version < schemaVersion && !yes("SELECT has_schema_privilege(current_schema(), 'CREATE')")) {
                fail(schemaMissing(version));
            }
            if (version == schemaVersion) {
                checkMayInsert();
            }
            return;
        }
        if (version < schemaVersion || settings.initialize) {
            makeSchema(version);
        }
        checkMayInsert();
    }

    void write(const UploadRow& row, const Cancel& stop) override {
        const auto turn = takeTurn(turn_, stop, turnSeconds, name_);
        cancel_ = stop;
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
                    connect();
                }
                const Result result = send(sql, params);
                if (libpq().resultStatus(result.get()) != PGRES_COMMAND_OK) {
                    fail("the row was not written: " + words(result.get()));
                }
                return;
            } catch (const HistoryError&) {
                if (tries > 0 || !lost_) {
                    throw;
                }
            }
        }
    }

    const std::string& name() const override { return name_; }

    std::optional<std::string> passedAt(const std::string& usbSerial, const std::string& imageSha256,
                                        const Cancel& stop) override {
        const auto turn = takeTurn(turn_, stop, turnSeconds, name_);
        cancel_ = stop;
        const std::string sql =
            passedAtStatement("$", "to_char(finished AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')");
        const std::string serial = utf8(usbSerial);
        const std::vector<const char*> params{serial.c_str(), imageSha256.c_str()};
        if (!connection_) {
            connect();
        }
        const Result result = send(sql, params);
        if (libpq().resultStatus(result.get()) != PGRES_TUPLES_OK) {
            fail("cannot be asked: " + words(result.get()));
        }
        if (libpq().ntuples(result.get()) == 0) {
            return std::nullopt;
        }
        return std::string(libpq().getvalue(result.get(), 0, 0));
    }

    // The rows through a cursor, a batch at a time: a record of millions
    // never sits whole in memory, and each batch is one bounded answer.
    void readAttempts(const Window& window, const std::function<void(const YieldAttempt&)>& take,
                      const Cancel& stop) override {
        cancel_ = stop;
        if (!connection_) {
            connect();
        }
        // A record from before the adapter's serial number was kept has none.
        const bool serials = yes("SELECT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('uploads') "
                                 "AND attname = 'usb_serial' AND NOT attisdropped)");
        std::string sql = std::string("DECLARE yield_rows NO SCROLL CURSOR FOR SELECT "
                                      "round(extract(epoch FROM started) * 1000)::bigint, "
                                      "round(extract(epoch FROM finished) * 1000)::bigint, "
                                      "seconds, result, code, station, operator, image, label, ") +
                          (serials ? "usb_serial" : "NULL") + ", run, port FROM uploads WHERE true";
        std::vector<std::string> bounds;
        for (const auto& [bound, comparison] : {std::pair{window.since, " AND started >= $"},
                                                std::pair{window.until, " AND started < $"}}) {
            if (bound) {
                bounds.push_back(isoMillis(*bound));
                sql += comparison + std::to_string(bounds.size()) + "::timestamptz";
            }
        }
        std::vector<const char*> params;
        for (const std::string& bound : bounds) {
            params.push_back(bound.c_str());
        }
        command("BEGIN READ ONLY");
        try {
            const Result declared = send(sql, params);
            if (libpq().resultStatus(declared.get()) != PGRES_COMMAND_OK) {
                fail("cannot be read: " + words(declared.get()));
            }
            while (fetch(take)) {
                throwIfCancelled(stop);
            }
            command("COMMIT");
        } catch (const HistoryError&) {
            try {
                if (connection_) {
                    send("ROLLBACK");
                }
            } catch (const HistoryError&) {
                // the connection is let go already, and the cursor with it
            }
            throw;
        }
    }

    SpoolPlace spoolPlace() const override {
        const std::string state = stateFolder();
        if (state.empty()) {
            fail("no folder to keep rows in: set XDG_STATE_HOME or HOME");
        }
        return {state + "/spool/" + key_, false};
    }

private:
    [[noreturn]] void fail(const std::string& why) const { throw HistoryError(name_, why); }

    // The connection's settings, once: the conninfo's own, our limits added.
    void settle() {
        std::string why;
        const Options options = parse(conninfo_, &why);
        if (!options) {
            fail("libpq cannot read it: " + why);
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
    }

    // The connection, made without blocking: every wait under the connect
    // deadline and watching the cancellation.
    void connect() {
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
            if (waitUntil(pq.socket(connection.get()), events, deadline, cancel_) == 0) {
                fail("cannot connect: no answer within " + std::to_string(static_cast<int>(connectSeconds)) +
                     " s (timeout expired)");
            }
            polling = pq.connectPoll(connection.get());
        }
        if (pq.status(connection.get()) != CONNECTION_OK) {
            fail("cannot connect: " + withoutSecrets(oneLine(pq.errorMessage(connection.get())), conninfo_));
        }
        connection_ = std::move(connection);
    }

    // libpq's words on a failed result (or the connection's), on one line, every secret of the conninfo masked.
    std::string words(const PGresult* result) const {
        const Libpq& pq = libpq();
        const char* text = result != nullptr ? pq.resultErrorMessage(result) : "";
        if (text == nullptr || *text == '\0') {
            text = connection_ ? pq.errorMessage(connection_.get()) : "the connection was closed";
        }
        return withoutSecrets(oneLine(text), conninfo_);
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

    // One statement and its first result, awaited under the answer deadline
    // and watching the cancellation; a connection the server closed is let go.
    Result send(const std::string& sql, const std::vector<const char*>& params = {}) {
        const Libpq& pq = libpq();
        PGconn* connection = connection_.get();
        // Without parameters, the simple protocol: an upgrade is several statements.
        const int sent = params.empty() ? pq.sendQuery(connection, sql.c_str())
                                        : pq.sendQueryParams(connection, sql.c_str(), static_cast<int>(params.size()),
                                                             nullptr, params.data(), nullptr, nullptr, 0);
        if (sent == 0) {
            const std::string why = words(nullptr);
            dropIfBad();
            fail("cannot use it: " + why);
        }
        const double deadline = monotonicNow() + answerSeconds;
        try {
            while (pq.consumeInput(connection) != 0 && pq.isBusy(connection) != 0) {
                if (waitUntil(pq.socket(connection), POLLIN, deadline, cancel_) == 0) {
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
        if (!result || pq.status(connection) == CONNECTION_BAD) {
            const std::string why = words(result.get());
            dropIfBad();
            fail("cannot use it: " + why);
        }
        return result;
    }

    // A connection the server closed is let go: the next call makes a new one.
    void dropIfBad() {
        if (connection_ && libpq().status(connection_.get()) == CONNECTION_BAD) {
            connection_.reset();
            lost_ = true;
        }
    }

    // The schema's version; 0 where there is none. Needs no more than SELECT on boardflash_schema.
    int foundVersion() {
        if (!yes("SELECT to_regclass('boardflash_schema') IS NOT NULL")) {
            return 0;
        }
        const Result found = run("SELECT coalesce(max(version), 0) FROM boardflash_schema", PGRES_TUPLES_OK);
        return std::stoi(libpq().getvalue(found.get(), 0, 0));
    }

    // Made or brought up to date under an advisory lock, so that stations
    // starting together do it once; the version read again under the lock.
    void makeSchema(int seen) {
        const auto refused = [this, seen] {
            const std::string sqlState = lastState_;
            if (sqlState == "42501") {  // insufficient_privilege
                fail(schemaMissing(seen) + " (" + lastError_ + ")");
            }
            fail("cannot make its schema: " + lastError_);
        };
        if (!tryCommand("BEGIN") || !tryRun(schemaLock, PGRES_TUPLES_OK) ||
            !tryCommand("CREATE TABLE IF NOT EXISTS boardflash_schema (version integer NOT NULL)")) {
            refused();
        }
        const Result found = run("SELECT coalesce(max(version), 0) FROM boardflash_schema", PGRES_TUPLES_OK);
        const int version = std::stoi(libpq().getvalue(found.get(), 0, 0));
        if (version > schemaVersion) {
            command("ROLLBACK");
            fail("its schema is version " + std::to_string(version) + ", newer than this program's (" +
                 std::to_string(schemaVersion) + "): use a newer boardflash");
        }
        for (int next = version; next < schemaVersion; ++next) {
            if (!tryCommand(upgrades[next])) {
                refused();
            }
        }
        if (version < schemaVersion &&
            (!tryCommand("DELETE FROM boardflash_schema") ||
             !tryCommand("INSERT INTO boardflash_schema (version) VALUES (" + std::to_string(schemaVersion) + ")"))) {
            refused();
        }
        command("COMMIT");
    }

    std::string schemaMissing(int version) const {
        return std::string(version == 0 ? "it has no schema yet" : "its schema is out of date (version " +
                                                                       std::to_string(version) + ")") +
               " and this role may not make it: run boardflash --history DEST --init-history once as the "
               "record's owner";
    }

    // A station's role needs INSERT on uploads and USAGE on its id's sequence, nothing more.
    void checkMayInsert() {
        if (!yes("SELECT has_table_privilege('uploads', 'INSERT') AND "
                 "coalesce(has_sequence_privilege(pg_get_serial_sequence('uploads', 'id'), 'USAGE'), true)")) {
            fail("this role may not add rows to uploads: GRANT INSERT ON uploads and USAGE ON SEQUENCE "
                 "uploads_id_seq to it");
        }
    }

    // The cursor's next batch handed to `take`; false once it has no more rows.
    bool fetch(const std::function<void(const YieldAttempt&)>& take) {
        const Libpq& pq = libpq();
        const Result batch = run("FETCH 20000 FROM yield_rows", PGRES_TUPLES_OK);
        PGresult* rows = batch.get();
        const int count = pq.ntuples(rows);
        const auto field = [&pq, rows](int row, int column) -> Field {
            if (pq.getisnull(rows, row, column) != 0) {
                return std::nullopt;
            }
            return std::string_view(pq.getvalue(rows, row, column));
        };
        const auto number = [&pq, rows](int row, int column) {
            std::int64_t value = 0;
            const std::string_view text = pq.getvalue(rows, row, column);
            std::from_chars(text.data(), text.data() + text.size(), value);
            return value;
        };
        YieldAttempt attempt;
        for (int row = 0; row < count; ++row) {
            attempt.started = number(row, 0);
            attempt.finished = number(row, 1);
            const std::string_view seconds = pq.getvalue(rows, row, 2);
            std::from_chars(seconds.data(), seconds.data() + seconds.size(), attempt.seconds);
            attempt.success = field(row, 3) == "success";
            attempt.code = field(row, 4);
            attempt.station = field(row, 5);
            attempt.operatorName = field(row, 6);
            attempt.image = field(row, 7);
            attempt.label = field(row, 8);
            attempt.usbSerial = field(row, 9);
            attempt.run = field(row, 10);
            attempt.port = field(row, 11);
            take(attempt);
        }
        return count > 0;
    }

    bool yes(const std::string& sql) {
        const Result result = run(sql, PGRES_TUPLES_OK);
        return std::string(libpq().getvalue(result.get(), 0, 0)) == "t";
    }

    bool tryRun(const std::string& sql, ExecStatusType expected) {
        const Result result = send(sql);
        if (libpq().resultStatus(result.get()) == expected) {
            return true;
        }
        const char* state = libpq().resultErrorField(result.get(), PG_DIAG_SQLSTATE);
        lastState_ = state ? state : "";
        lastError_ = words(result.get());
        send("ROLLBACK");
        return false;
    }

    bool tryCommand(const std::string& sql) { return tryRun(sql, PGRES_COMMAND_OK); }

    Result run(const std::string& sql, ExecStatusType expected) {
        Result result = send(sql);
        if (libpq().resultStatus(result.get()) != expected) {
            fail("cannot use it: " + words(result.get()));
        }
        return result;
    }

    void command(const std::string& sql) { run(sql, PGRES_COMMAND_OK); }

    std::string name_;
    std::string conninfo_;
    std::string key_;
    std::vector<std::string> keys_;
    std::vector<std::string> values_;
    Connection connection_;
    Cancel cancel_;      // watched by the call under way: the opening's, or the writer's
    bool lost_ = false;  // the last statement found the connection closed by the server
    std::string lastState_;
    std::string lastError_;
    std::mutex turn_;  // write() and passedAt() from different threads take turns on the one connection
};

}  // namespace

std::unique_ptr<Store> openPostgresStore(const std::string& conninfo, const OpenSettings& settings) {
    try {
        libpq();
    } catch (const std::runtime_error& missing) {
        throw HistoryError(maskedPostgresUrl(conninfo), missing.what());
    }
    auto store = std::make_unique<PostgresStore>(conninfo);
    store->open(settings);
    return store;
}

std::string maskedPostgresUrl(const std::string& conninfo) {
    // A key/value string is shown as written, masked; a URL as libpq reads it.
    const bool isUrl = conninfo.starts_with("postgresql://") || conninfo.starts_with("postgres://");
    Options options;
    try {
        options = isUrl ? parse(conninfo) : nullptr;
    } catch (const std::runtime_error&) {
        // no libpq here: the text alone
    }
    if (!options) {
        return maskedDestination(conninfo);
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
    std::string text = conninfo.starts_with("postgres://") ? "postgres://" : "postgresql://";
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
