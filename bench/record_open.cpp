// What opening the SQLite record costs before the first port opens, with an
// empty record and with one of ROWS rows (2,000,000 by default: a year of a
// busy station), taken in turns so that the machine's load falls on both
// alike; and, for scale, the whole-file check that --check adds.
//
// Goal: the large record opens within 10 % of the empty one.
// Usage: bench_record_open [ROWS] [ROUNDS]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "record/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The rows a station writes, in one transaction: the bench's own set-up, not what it measures.
void fill(const std::string& path, long rows) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO uploads (run, attempt, started, finished, seconds, station, operator, label, port,"
                       " board, image, image_bytes, image_sha256, bytes, result, tool_version) VALUES"
                       " (printf('%032x', ?1 / 16), 1, ?2, ?2, 12.345, 'line-3', 'alice', printf('SN-%08d', ?1),"
                       " '/dev/ttyUSB0', 'Board1', '/srv/fw/board1-v2.3.bin', 1000000,"
                       " '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08', 1000000, 'success', '1.0')",
                       -1, &insert, nullptr);
    char when[32];
    for (long i = 0; i < rows; ++i) {
        std::snprintf(when, sizeof when, "2026-%02ld-%02ldT%02ld:%02ld:00.000Z", 1 + i / 170000 % 12, 1 + i / 6000 % 28,
                      i / 250 % 24, i / 4 % 60);
        sqlite3_bind_int64(insert, 1, i);
        sqlite3_bind_text(insert, 2, when, -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

struct Cost {
    double open = 0;
    double closed = 0;  // the opening and, as at the end of a run, the closing
};

Cost openSeconds(const std::string& path, const boardflash::OpenSettings& settings) {
    const auto start = Clock::now();
    auto store = boardflash::openSqliteStore(path, settings);
    const double open = std::chrono::duration<double>(Clock::now() - start).count();
    store.reset();
    return {open, std::chrono::duration<double>(Clock::now() - start).count()};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const long rows = argc > 1 ? std::atol(argv[1]) : 2000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 41;
    const fs::path work = fs::temp_directory_path() / ("bench-record-open-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const std::string empty = (work / "empty.db").string();
    const std::string large = (work / "large.db").string();
    boardflash::openSqliteStore(empty);
    boardflash::openSqliteStore(large);
    const auto filled = Clock::now();
    fill(large, rows);
    std::printf("made a record of %ld rows (%.0f MB) in %.1f s\n", rows, fs::file_size(large) / 1e6,
                std::chrono::duration<double>(Clock::now() - filled).count());

    std::vector<double> a[2];
    std::vector<double> b[2];
    for (int r = 0; r < rounds; ++r) {
        const Cost small = openSeconds(empty, {});
        const Cost big = openSeconds(large, {});
        a[0].push_back(small.open);
        a[1].push_back(small.closed);
        b[0].push_back(big.open);
        b[1].push_back(big.closed);
    }
    const double whole = openSeconds(large, {false, true, true}).open;
    for (int k = 0; k < 2; ++k) {
        const double ea = median(a[k]) * 1e3;
        const double eb = median(b[k]) * 1e3;
        std::printf("%s, median of %d: empty record %.3f ms, %ld rows %.3f ms, ratio %.3f (%+.1f %%)\n",
                    k == 0 ? "opening" : "opening and closing", rounds, ea, rows, eb, eb / ea, (eb / ea - 1) * 100);
    }
    std::printf("for scale, --check's whole-file read of the %ld rows: %.0f ms\n", rows, whole * 1e3);
    std::printf("Goal: the large record opens within 10 %% of the empty one.\n");
    fs::remove_all(work);
    return 0;
}
