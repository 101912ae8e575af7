// The record in a PostgreSQL database that several stations share: one
// connection per run, a row per statement (its own transaction), the schema
// made or brought up to date under an advisory lock so that stations starting
// together do not race, and the password kept out of every message.
#include <libpq-fe.h>

#include <cstdio>
#include <mutex>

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
    // The web address an image was fetched from.
    "ALTER TABLE uploads ADD COLUMN image_source text;",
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

Options parse(const std::string& url) {
    char* error = nullptr;
    Options options(PQconninfoParse(url.c_str(), &error));
    // libpq's words may quote the URL, password and all: they are not repeated.
    PQfreemem(error);
    return options;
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

    void open(const std::string& url) {
        const Options options = parse(url);
        if (!options) {
            fail("not a connection URL that can be read");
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
            fail("cannot connect: " + oneLine(PQerrorMessage(connection_.get())));
        }
        command("BEGIN");
        run(schemaLock, PGRES_TUPLES_OK);
        command("CREATE TABLE IF NOT EXISTS boardflash_schema (version integer NOT NULL)");
        const Result found = run("SELECT coalesce(max(version), 0) FROM boardflash_schema", PGRES_TUPLES_OK);
        const int version = std::stoi(PQgetvalue(found.get(), 0, 0));
        if (version > schemaVersion) {
            command("ROLLBACK");
            fail("its schema is version " + std::to_string(version) + ", newer than this program's (" +
                 std::to_string(schemaVersion) + "): use a newer boardflash");
        }
        for (int next = version; next < schemaVersion; ++next) {
            command(upgrades[next]);
        }
        command("DELETE FROM boardflash_schema");
        command("INSERT INTO boardflash_schema (version) VALUES (" + std::to_string(schemaVersion) + ")");
        command("COMMIT");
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
            fail("the row was not written: " + oneLine(PQerrorMessage(connection_.get())));
        }
    }

    const std::string& name() const override { return name_; }

private:
    [[noreturn]] void fail(const std::string& why) const { throw HistoryError(name_, why); }

    Result run(const std::string& sql, ExecStatusType expected) {
        Result result(PQexec(connection_.get(), sql.c_str()));
        if (PQresultStatus(result.get()) != expected) {
            fail("cannot use it: " + oneLine(PQerrorMessage(connection_.get())));
        }
        return result;
    }

    void command(const std::string& sql) {
        run(sql, PGRES_COMMAND_OK);
    }

    std::string name_;
    Connection connection_;
    std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Store> openPostgresStore(const std::string& url) {
    auto store = std::make_unique<PostgresStore>(url);
    store->open(url);
    return store;
}

std::string maskedPostgresUrl(const std::string& url) {
    const Options options = parse(url);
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
