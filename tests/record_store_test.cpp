// The store's own soundness and the password kept out of a store's name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "record/store.h"
#include "record_test_db.h"

namespace boardflash {
namespace {

namespace fs = std::filesystem;

UploadRow sampleRow(int n) {
    UploadRow row;
    row.attemptId = std::to_string(::getpid()) + "-" + std::to_string(n);  // each round is a process of its own
    row.run = "run";
    row.attempt = n;
    row.started = row.finished = "2026-01-01T00:00:00.000Z";
    row.station = "s";
    row.label = "SN-" + std::to_string(n);
    row.bytes = 4096;
    row.toolVersion = "1";
    return row;
}

// A writer killed with SIGKILL at any moment leaves a sound file that holds
// every row it had finished writing. The child tells each row written over a
// pipe; the parent kills it at a different count each round.
TEST(SqliteStore, AWriterKilledMidRunLeavesASoundFileWithEveryRowItWrote) {
    const fs::path dir = fs::temp_directory_path() / ("boardflash-kill-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "h.db").string();
    int acknowledged = 0;
    for (int round = 0; round < 6; ++round) {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            try {
                const std::unique_ptr<Store> store = openSqliteStore(path, Cancel{});
                for (int n = 0;; ++n) {
                    store->write(sampleRow(n), Cancel{});
                    const char written = 'w';
                    if (::write(pipeFds[1], &written, 1) != 1) {
                        ::_exit(2);
                    }
                }
            } catch (...) {
                ::_exit(1);
            }
        }
        ::close(pipeFds[1]);
        const int killAt = 3 + round * 7;
        char written = 0;
        int seen = 0;
        while (seen < killAt && ::read(pipeFds[0], &written, 1) == 1) {
            ++seen;
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(pipeFds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
        acknowledged += seen;
        ASSERT_EQ(testing::sqliteRows(path, "PRAGMA integrity_check").at(0).at("integrity_check"), "ok");
        const int rows = std::stoi(testing::sqliteRows(path, "SELECT count(*) AS n FROM uploads").at(0).at("n"));
        EXPECT_GE(rows, acknowledged) << "round " << round;
        acknowledged = rows;  // a row written but not yet told counts too
    }
    fs::remove_all(dir);
}

TEST(StoreName, APasswordNeverShows) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"postgresql://bob:s3cret@db.example:5433/factory", "postgresql://bob:***@db.example:5433/factory"},
        {"postgres://bob:s3cret@db.example/factory?sslmode=require", "postgres://bob:***@db.example/factory"},
        {"postgresql://bob@db.example/factory?password=s3cret", "postgresql://bob:***@db.example/factory"},
        {"postgresql://db.example/factory", "postgresql://db.example/factory"},
        {"postgresql://bob:p%40ss@[::1]:5432/f", "postgresql://bob:***@[::1]:5432/f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(maskedPostgresUrl(c.url), c.shown);
    }
    // What libpq cannot read is masked from the text alone.
    for (const std::string& bad : {std::string("postgresql://bob:s3cret@host/db?nonsense=1"),
                                   std::string("postgresql://bob@host/db?x=%zz&password=s3cret")}) {
        const std::string shown = maskedPostgresUrl(bad);
        EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
        EXPECT_NE(shown.find("***"), std::string::npos) << shown;
    }
}

}  // namespace
}  // namespace boardflash
