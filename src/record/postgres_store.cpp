// The record in a PostgreSQL database that several stations share: one
// connection per run, a row per statement (its own transaction), the schema
// made or brought up to date under an advisory lock so that stations starting
// together do not race, and the password kept out of every message.
#include <libpq-fe.h>

#include <cstdio>
#include <mutex>

#include "record/destination.h"
#include "record/store.h"

namespace boardflash {

namespace {

constexpr const char* connectSeconds = "10";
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
};
static_assert(std::size(upgrades) == schemaVersion);

struct FreeOptions {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
struct FinishConnection {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct ClearResult {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Options = std::unique_ptr<PQconninfoOption, FreeOptions>;
using Connection = std::unique_ptr<PGconn, FinishConnection>;
using Result = std::unique_ptr<PGresult, ClearResult>;

// The conninfo's settings, or why libpq refused them (its words may quote
// the text, password and all: every secret of it is masked there).
Options parse(const std::string& conninfo, std::string* why = nullptr) {
    char* error = nullptr;
    Options options(PQconninfoParse(conninfo.c_str(), &error));
    if (why != nullptr && error != nullptr) {
        *why = withoutSecrets(oneLine(error), conninfo);
    }
    PQfreemem(error);
    return options;
}

void quiet(void*, const char*) {}  // notices such as "relation already exists, skipping"

class PostgresStore : public Store {
public:
    explicit PostgresStore(const std::string& conninfo) : name_(maskedPostgresUrl(conninfo)), conninfo_(conninfo) {}

    void open(const OpenSettings& settings) {
        connect();
        const int version = foundVersion();
        if (version > schemaVersion) {
            fail("its schema is version " + std::to_string(version) + ", newer than this program's (" +
                 std::to_string(schemaVersion) + "): use a newer boardflash");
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

    void write(const UploadRow& row) override {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> texts;
        std::vector<const char*> params;
        const std::vector<Value> values = rowValues(row);
        texts.reserve(values.size());
        for (const Value& value : values) {
            if (const auto* s = std::get_if<std::string>(&value)) {
                texts.push_back(*s);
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
        for (int tries = 0;; ++tries) {
            const Result result(PQexecParams(connection_.get(), sql.c_str(), static_cast<int>(params.size()),
                                             nullptr, params.data(), nullptr, nullptr, 0));
            if (PQresultStatus(result.get()) == PGRES_COMMAND_OK) {
                return;
            }
            // A connection the server dropped (a restart, say) is made again once.
            if (tries == 0 && PQstatus(connection_.get()) == CONNECTION_BAD) {
                PQreset(connection_.get());
                continue;
            }
            fail("the row was not written: " + serverWords());
        }
    }

    const std::string& name() const override { return name_; }

private:
    [[noreturn]] void fail(const std::string& why) const { throw HistoryError(name_, why); }

    void connect() {
        std::string why;
        const Options options = parse(conninfo_, &why);
        if (!options) {
            fail("libpq cannot read it: " + why);
        }
        std::vector<const char*> keys;
        std::vector<const char*> values;
        bool timeout = false;
        for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
            if (option->val != nullptr) {
                keys.push_back(option->keyword);
                values.push_back(option->val);
                timeout = timeout || std::string(option->keyword) == "connect_timeout";
            }
        }
        if (!timeout) {
            keys.push_back("connect_timeout");
            values.push_back(connectSeconds);
        }
        keys.push_back("client_encoding");
        values.push_back("UTF8");
        keys.push_back("fallback_application_name");
        values.push_back("boardflash");
        keys.push_back(nullptr);
        values.push_back(nullptr);
        connection_.reset(PQconnectdbParams(keys.data(), values.data(), 0));
        if (!connection_) {
            fail("out of memory");
        }
        PQsetNoticeProcessor(connection_.get(), quiet, nullptr);
        if (PQstatus(connection_.get()) != CONNECTION_OK) {
            fail("cannot connect: " + serverWords());
        }
    }

    // libpq's last message, on one line, every secret of the conninfo masked.
    std::string serverWords() const {
        return withoutSecrets(oneLine(PQerrorMessage(connection_.get())), conninfo_);
    }

    // The schema's version; 0 where there is none. Needs no more than SELECT on boardflash_schema.
    int foundVersion() {
        if (!yes("SELECT to_regclass('boardflash_schema') IS NOT NULL")) {
            return 0;
        }
        const Result found = run("SELECT coalesce(max(version), 0) FROM boardflash_schema", PGRES_TUPLES_OK);
        return std::stoi(PQgetvalue(found.get(), 0, 0));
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
        const int version = std::stoi(PQgetvalue(found.get(), 0, 0));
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

    bool yes(const std::string& sql) {
        const Result result = run(sql, PGRES_TUPLES_OK);
        return std::string(PQgetvalue(result.get(), 0, 0)) == "t";
    }

    bool tryRun(const std::string& sql, ExecStatusType expected) {
        const Result result(PQexec(connection_.get(), sql.c_str()));
        if (PQresultStatus(result.get()) == expected) {
            return true;
        }
        const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
        lastState_ = state ? state : "";
        lastError_ = serverWords();
        PQexec(connection_.get(), "ROLLBACK");
        return false;
    }

    bool tryCommand(const std::string& sql) { return tryRun(sql, PGRES_COMMAND_OK); }

    Result run(const std::string& sql, ExecStatusType expected) {
        Result result(PQexec(connection_.get(), sql.c_str()));
        if (PQresultStatus(result.get()) != expected) {
            fail("cannot use it: " + serverWords());
        }
        return result;
    }

    void command(const std::string& sql) {
        run(sql, PGRES_COMMAND_OK);
    }

    std::string name_;
    std::string conninfo_;
    Connection connection_;
    std::string lastState_;
    std::string lastError_;
    std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Store> openPostgresStore(const std::string& conninfo, const OpenSettings& settings) {
    auto store = std::make_unique<PostgresStore>(conninfo);
    store->open(settings);
    return store;
}

std::string maskedPostgresUrl(const std::string& conninfo) {
    // A key/value string is shown as written, masked; a URL as libpq reads it.
    const bool isUrl = conninfo.starts_with("postgresql://") || conninfo.starts_with("postgres://");
    const std::string& url = conninfo;
    const Options options = isUrl ? parse(url) : nullptr;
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
