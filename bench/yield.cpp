// What --yield costs over a large SQLite record: ROWS attempts (2,000,000 by
// default, a month of a busy line: labels retried, failures of several codes,
// two stations, rows without an operator), counted whole and per hour,
// station and code, and over its last day, each ROUNDS times; prints the
// median of each and the rows per second.
//
// Goal: a 2,000,000-row record answers within 2 s.
// Usage: bench_yield [ROWS] [ROUNDS]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/yield_run.h"
#include "record/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using boardflash::UtcMillis;

// The 1300 ms spacing sets the record's span: 2,000,000 rows cover 2.6 billion ms, about 30 days
// after base.
constexpr UtcMillis base = 1796083200000;  // 2026-12-01T00:00:00Z
constexpr UtcMillis step = 1300;           // between attempts' starts

// The bench's own set-up, not what it measures: one transaction.
void fill(const std::string& path, long rows) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // One transaction around every insert makes the fill a single commit instead of one per row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    // The run is the row index divided by 16 in 32-digit hex, so 16 attempts share a run. The
    // label uses ?1 * 9 / 10, so rows 0 and 1 both get SN-00000000 and about one label in ten is
    // retried. ?1 is also the attempt_id.
    sqlite3_prepare_v2(db,
                       "INSERT INTO uploads (run, attempt, started, finished, seconds, station, operator, label, port,"
                       " board, image, bytes, result, code, tool_version, attempt_id) VALUES"
                       " (printf('%032x', ?1 / 16), 1, ?2, ?3, ?4, ?5, ?6, printf('SN-%08d', ?1 * 9 / 10),"
                       " '/dev/ttyUSB0', 'Board1', '/srv/fw/board1-v2.3.bin', 1000000, ?7, ?8, '1.0', ?1)",
                       -1, &insert, nullptr);
    // Failures take codes from this list in turn, so timeout comes up three times in six: rows 0,
    // 10, 20, 30, 40 and 50 get timeout, refused, no_board, timeout, port_busy and timeout.
    const char* codes[] = {"timeout", "refused", "no_board", "timeout", "port_busy", "timeout"};
    for (long i = 0; i < rows; ++i) {
        // One row in ten fails: i = 0, 10, 20 and so on.
        const bool failed = i % 10 == 0;
        const UtcMillis start = base + i * step;
        // Failures last 2.5 s. Successes last 11.0 s plus a quarter second per step of i % 7, so
        // 11.0 to 12.5 s; row 3 takes 11.75 s and finishes 11,750 ms after it starts.
        const double seconds = failed ? 2.5 : 11.0 + static_cast<double>(i % 7) / 4;
        const std::string started = boardflash::isoMillis(start);
        const std::string finished = boardflash::isoMillis(start + static_cast<UtcMillis>(seconds * 1000));
        sqlite3_bind_int64(insert, 1, i);
        sqlite3_bind_text(insert, 2, started.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, finished.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(insert, 4, seconds);
        // A third of the rows, those with i divisible by 3, come from line-2.
        sqlite3_bind_text(insert, 5, i % 3 == 0 ? "line-2" : "line-1", -1, SQLITE_STATIC);
        // Every fifth row has no operator. Every failing row is also a multiple of 5, so no
        // failure carries an operator.
        if (i % 5 == 0) {
            sqlite3_bind_null(insert, 6);
        } else {
            sqlite3_bind_text(insert, 6, i % 2 ? "alice" : "bob", -1, SQLITE_STATIC);
        }
        sqlite3_bind_text(insert, 7, failed ? "fail" : "success", -1, SQLITE_STATIC);
        if (failed) {
            sqlite3_bind_text(insert, 8, codes[i / 10 % 6], -1, SQLITE_STATIC);
        } else {
            sqlite3_bind_null(insert, 8);
        }
        sqlite3_step(insert);
        // Reset keeps the old bindings, but each of the eight parameters is bound again for every
        // row, so nothing carries over.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // The TRUNCATE checkpoint moves the write-ahead log into the database file, so the size
    // printed after fill counts the rows.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// With 5 rounds this is the third of the sorted timings; an even count averages the two middle
// ones.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    using boardflash::Grouping;
    const long rows = argc > 1 ? std::atol(argv[1]) : 2000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    // The process id in the folder's name keeps runs made at the same time apart.
    const fs::path work = fs::temp_directory_path() / ("bench-yield-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const std::string path = (work / "large.db").string();
    // fill inserts into uploads without creating the table, so the record is opened through the
    // store first.
    boardflash::openSqliteStore(path);
    const auto filled = Clock::now();
    fill(path, rows);
    std::printf("made a record of %ld rows (%.0f MB) in %.1f s\n", rows, fs::file_size(path) / 1e6,
                std::chrono::duration<double>(Clock::now() - filled).count());
    // One step past the last attempt's start, which is what the last-day case counts back from.
    const UtcMillis end = base + rows * step;
    // The last case passes end less one day (86,400,000 ms) in the query's second field; at one
    // start per 1300 ms, that day holds about 66,461 attempts.
    const struct {
        const char* what;
        boardflash::YieldQuery query;
    } cases[] = {
        {"whole record", {Grouping::none, {}, {}}},
        {"--by hour", {Grouping::hour, {}, {}}},
        {"--by station", {Grouping::station, {}, {}}},
        {"--by code", {Grouping::code, {}, {}}},
        {"last day --by hour", {Grouping::hour, end - 86400000, {}}},
    };
    for (const auto& [what, query] : cases) {
        std::vector<double> seconds;
        std::int64_t attempts = 0;
        for (int r = 0; r < rounds; ++r) {
            const auto start = Clock::now();
            const boardflash::YieldReport report = boardflash::recordYield(path, query, boardflash::Cancel{});
            seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            // Each round overwrites the count. The printed rate divides the last round's attempts,
            // not ROWS, by the median, so the last-day case reports the rate over its own rows.
            attempts = report.total.attempts;
        }
        const double m = median(seconds);
        std::printf("%-20s %8lld attempts: median of %d %.3f s (%.2f M rows/s)\n", what,
                    static_cast<long long>(attempts), rounds, m, static_cast<double>(attempts) / m / 1e6);
    }
    std::printf("Load average while measuring: %s", [] {
        // The buffer is static so that the pointer returned outlives the lambda. It prints ? where
        // /proc/loadavg cannot be opened and nothing if the read fails; the line read keeps its
        // newline, which is why the format has none.
        static char load[64] = "?\n";
        if (FILE* file = std::fopen("/proc/loadavg", "r")) {
            if (!std::fgets(load, sizeof load, file)) {
                load[0] = '\0';
            }
            std::fclose(file);
        }
        return load;
    }());
    std::printf("Goal: a 2,000,000-row record answers within 2 s.\n");
    // Removes the record together with its folder.
    fs::remove_all(work);
    return 0;
}
