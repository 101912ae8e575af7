// The store's own soundness and the password kept out of a store's name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "record/destination.h"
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
                const std::unique_ptr<Store> store = openSqliteStore(path);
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

// Whatever the shape, the secret is found before anything reads DEST: no
// piece of it in the masked name, in a refusal, or in a library's message
// that quotes DEST whole, a piece of it or its decoded form.
TEST(Destination, EveryShapeOfPasswordStaysHidden) {
    const struct {
        std::string dest;
        StoreKind kind;
        bool refused;
        std::string secret;
    } cases[] = {
        {"postgresql://bob:ab/cd+ef==@db.example/f", StoreKind::postgres, true, "ab/cd+ef=="},
        {"PostgreSQL://bob:s3cret@db.example/f", StoreKind::postgres, false, "s3cret"},
        {"POSTGRES://bob:s3cret@db.example/f", StoreKind::postgres, false, "s3cret"},
        {"postgres://bob:qzx@vbn#kjh?mlp@db.example/f", StoreKind::postgres, true, "qzx@vbn#kjh?mlp"},
        {"postgresql://bob:p%2Fss%40w@db.example/f", StoreKind::postgres, false, "p%2Fss%40w"},
        {"postgresql://bob@db.example/f?sslmode=require&password=se&cret", StoreKind::postgres, false, "se&cret"},
        {"postgresql://db.example/f?sslpassword=k3y&user=bob", StoreKind::postgres, false, "k3y"},
        {"host=db.example user=bob password=s3cret dbname=f", StoreKind::postgres, false, "s3cret"},
        {"password = 'two words\\' here' host=db.example", StoreKind::postgres, false, "two words\\' here"},
        {"/var/lib/boardflash/history.db", StoreKind::sqlite, false, ""},
        {"./host=x.db", StoreKind::sqlite, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest);
        std::vector<std::string> pieces;
        for (std::size_t from = 0; from < c.secret.size();) {
            const std::size_t end = std::min(c.secret.find_first_of("&=/@?#' ", from), c.secret.size());
            if (end - from >= 3) {
                pieces.push_back(c.secret.substr(from, end - from));
            }
            from = end + 1;
        }
        const auto expectHidden = [&pieces](const std::string& text) {
            for (const std::string& piece : pieces) {
                EXPECT_EQ(text.find(piece), std::string::npos) << piece << " in: " << text;
            }
        };
        expectHidden(maskedDestination(c.dest));
        expectHidden(withoutSecrets("libpq: \"" + c.dest + "\" bad; \"" + c.secret + "\"; tail \"" + (pieces.empty() ? "" : pieces.back()) + "\"",
                                    c.dest));
        try {
            const Destination read = readDestination(c.dest);
            EXPECT_FALSE(c.refused);
            EXPECT_EQ(read.kind, c.kind);
            expectHidden(read.shown);
            if (c.kind == StoreKind::postgres) {
                EXPECT_TRUE(read.target.starts_with("postgres") || read.target == c.dest) << read.target;
                expectHidden(maskedPostgresUrl(read.target));
            }
        } catch (const DestinationError& error) {
            EXPECT_TRUE(c.refused) << error.what;
            EXPECT_NE(error.what.find("percent-encode"), std::string::npos) << error.what;
            expectHidden(error.shown + error.what);
        }
        if (c.secret.empty()) {
            EXPECT_EQ(maskedDestination(c.dest), c.dest);
        }
    }
    // What cannot be a record at all is refused by what it is.
    for (const std::string& bad : {std::string(), std::string("--json"), std::string(":memory:")}) {
        EXPECT_THROW(readDestination(bad), DestinationError) << bad;
    }
}

}  // namespace
}  // namespace boardflash
