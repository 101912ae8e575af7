// Reading a record back in tests: rows of a SQLite file or a PostgreSQL
// database as text, null as "NULL".
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>

#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace boardflash::testing {

using DbRow = std::map<std::string, std::string>;

// The test's own UTC clock to the second, as the rows write time without the milliseconds.
inline std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return text;
}

inline std::vector<DbRow> sqliteRows(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + path);
    }
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        const std::string why = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(why);
    }
    std::vector<DbRow> rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        DbRow row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const auto* text = sqlite3_column_text(statement, i);
            row[sqlite3_column_name(statement, i)] = text ? reinterpret_cast<const char*>(text) : "NULL";
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

inline std::vector<DbRow> postgresRows(const std::string& conninfo, const std::string& sql) {
    PGconn* connection = PQconnectdb(conninfo.c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        const std::string why = PQerrorMessage(connection);
        PQfinish(connection);
        throw std::runtime_error(why);
    }
    PGresult* result = PQexec(connection, sql.c_str());
    std::vector<DbRow> rows;
    if (PQresultStatus(result) == PGRES_TUPLES_OK) {
        for (int r = 0; r < PQntuples(result); ++r) {
            DbRow row;
            for (int c = 0; c < PQnfields(result); ++c) {
                row[PQfname(result, c)] = PQgetisnull(result, r, c) ? "NULL" : PQgetvalue(result, r, c);
            }
            rows.push_back(std::move(row));
        }
    }
    const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK || PQresultStatus(result) == PGRES_COMMAND_OK;
    const std::string why = PQerrorMessage(connection);
    PQclear(result);
    PQfinish(connection);
    if (!ok) {
        throw std::runtime_error(why);
    }
    return rows;
}

}  // namespace boardflash::testing
