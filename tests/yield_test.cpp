// --yield: the figures of a seeded record, the times its options take, and
// the command's output as scripts read it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/yield_run.h"
#include "program.h"
#include "record/store.h"
#include "yield/time_text.h"
#include "yield_seed.h"

namespace boardflash {
namespace {

namespace fs = std::filesystem;

// Each test gets a record file inside a directory named by the process id, so separate test
// processes never share one; TearDown removes the whole directory, including the report and any
// extra files.
class YieldRecord : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("boardflash-yield-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        path = (dir / "record.db").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Writes the nine seed rows one at a time through a new store, which is destroyed when seed
    // returns, before any reader opens the file.
    void seed() {
        const std::unique_ptr<Store> store = openStore(path);
        for (const UploadRow& row : testing::yieldSeed()) {
            store->write(row, Cancel{});
        }
    }

    fs::path dir;
    std::string path;
};

// Parses each given bound with now = 0; the table's bounds are absolute, so no span is counted
// back from that now.
YieldQuery queryOf(Grouping by, const char* since, const char* until) {
    return YieldQuery{by, since ? parseTime(since, 0) : std::nullopt, until ? parseTime(until, 0) : std::nullopt};
}

// Checks the shared table against the records read back from the SQLite file through the program's
// own yield reader.
TEST_F(YieldRecord, TheSeededCasesFromASqliteFile) {
    seed();
    testing::expectYieldCases([this](Grouping by, const char* since, const char* until) {
        return recordYield(path, queryOf(by, since, until), Cancel{});
    });
}

TEST_F(YieldRecord, AnEmptyRecordHasNoFiguresAndAMissingOneIsRefused) {
    // Makes the record file with no rows, so the first query meets an existing but empty record
    // rather than a missing one.
    openStore(path, OpenSettings{true, false, false, Cancel{}});
    // Grouping by day over no rows gives no groups, and a total whose yield, rate and median are
    // null rather than zero.
    const YieldReport empty = recordYield(path, queryOf(Grouping::day, nullptr, nullptr), Cancel{});
    EXPECT_EQ(testing::figuresLine(empty.total), "null: 0 0 0 0 null 0 null null");
    EXPECT_TRUE(empty.groups.empty());
    const std::string missing = (dir / "none.db").string();
    // A record path that does not exist must raise HistoryError, with a cause that says so,
    // instead of yielding an empty report.
    try {
        recordYield(missing, {}, Cancel{});
        FAIL() << "a missing record was read";
    } catch (const HistoryError& error) {
        EXPECT_NE(error.cause.find("no record here"), std::string::npos) << error.cause;
    }
    // Reading a missing record must not create the file as a side effect.
    EXPECT_FALSE(fs::exists(missing)) << "reading made the file";
}

// The program as a script runs it: one JSON object whose total and groups
// carry the same fields, the CSV report with a row per group and a total
// row, the table for people; and options that do not fit refused.
TEST_F(YieldRecord, TheCommandPrintsOneObjectATableAndACsvReport) {
    seed();
    const std::string report = (dir / "yield.csv").string();
    // Groups by station from the seed day on, prints JSON, and writes the CSV report beside the
    // record.
    const testing::Outcome json = testing::run(
        {"--history", path, "--yield", "--since", "2026-12-16", "--by", "station", "--json", "--report", report});
    ASSERT_EQ(json.status, 0) << json.err;
    const nlohmann::json object = nlohmann::json::parse(json.out);
    ASSERT_EQ(object.at("groups").size(), 2u);
    EXPECT_EQ(object.at("by"), "station");
    // A bare date given to --since comes back as midnight UTC with milliseconds.
    EXPECT_EQ(object.at("since"), "2026-12-16T00:00:00.000Z");
    EXPECT_EQ(object.at("groups").at(0).at("key"), "A");
    // Every field of the total must also appear in a group, so scripts can read both alike.
    for (const auto& [field, value] : object.at("total").items()) {
        EXPECT_TRUE(object.at("groups").at(0).contains(field)) << field;
    }
    EXPECT_EQ(object.at("total").at("first_pass_yield"), 0.4);
    EXPECT_EQ(object.at("total").at("pareto").at(0).at("cumulative_share"), 0.5);
    std::ifstream csv(report);
    const std::string text((std::istreambuf_iterator<char>(csv)), std::istreambuf_iterator<char>());
    // Each CSV column has a fixed precision: yield to four places, units per hour to two and
    // median seconds to three. The pareto joins code and count with a space and separates causes
    // with a semicolon, and the total row comes last.
    EXPECT_EQ(text,
              "key,attempts,boards,passed,first_pass,first_pass_yield,retries,units_per_hour,median_seconds,pareto\n"
              "A,4,3,2,1,0.3333,1,3.75,11.000,timeout 2\n"
              "B,4,2,2,1,0.5000,2,11.82,8.500,refused 2\n"
              "total,8,5,4,2,0.4000,3,7.50,9.500,refused 2; timeout 2\n");

    // --until on the seed day keeps only row 9 from the day before: one 5-second pass, so units
    // per hour is 3600 / 5 = 720 and yield shows as 100.0%. With no failure, the table ends on a
    // sentence instead of a pareto.
    const testing::Outcome table = testing::run({"--history", path, "--yield", "--by", "hour", "--until", "2026-12-16"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out,
              "hour               attempts  boards  passed  first_pass  first_pass_yield  retries  units_per_hour"
              "  median_seconds\n"
              "2026-12-15T10:00Z         1       1       1           1            100.0%        0          720.00"
              "           5.000\n"
              "total                     1       1       1           1            100.0%        0          720.00"
              "           5.000\n"
              "\nNo attempt failed.\n");

    // Each option set must be refused with status 1 and a message on stderr: an unknown grouping,
    // an unreadable time, --port with --yield, --yield without --history, --since without --yield,
    // and a --report path that is the record itself.
    for (const std::vector<std::string>& wrong : std::vector<std::vector<std::string>>{
             {"--history", path, "--yield", "--by", "week"},
             {"--history", path, "--yield", "--since", "yesterday"},
             {"--history", path, "--yield", "--port", "/dev/ttyUSB0"},
             {"--yield", "--by", "hour"},
             {"--history", path, "--since", "8h"},
             {"--history", path, "--yield", "--report", path},
         }) {
        const testing::Outcome refused = testing::run(wrong);
        EXPECT_EQ(refused.status, 1) << wrong.back() << ": " << refused.out;
        EXPECT_NE(refused.err, "") << wrong.back();
    }
}

// What a local HTTP server answers to GET `path`: the whole response, head and body.
std::string httpGet(int port, const std::string& path) {
    // A blocking loopback client; after a failed connect or a short send it returns an empty
    // string, and the caller's search for the header then fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        // Connection: close makes the server end its response by closing the socket, which ends
        // the read loop below.
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            pollfd readable{fd, POLLIN, 0};
            // Each wait lasts up to 5 s; a timeout, an error or a closed peer stops the reading,
            // and whatever has arrived is returned.
            while (::poll(&readable, 1, 5000) > 0) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    break;
                }
                response.append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    ::close(fd);
    return response;
}

// --history DEST --serve PORT without boards: the record's last hours on
// /yield.json, as --yield --json gives them; Ctrl-C ends it.
TEST_F(YieldRecord, TheRecordsPageAloneAnswersItsYield) {
    seed();
    {
        // Copies seed row 3, a 12-second pass of L2, under a new attempt id and places it an hour
        // before now, so it falls within the server's recent hours.
        UploadRow recent = testing::yieldSeed().at(2);
        using namespace std::chrono;
        const UtcMillis now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        recent.attemptId = "recent";
        recent.started = isoMillis(now - 3600 * 1000);
        recent.finished = isoMillis(now - 3600 * 1000 + 12000);
        // The temporary store lives only through this statement, so it is gone before the server
        // opens the file.
        openStore(path)->write(recent, Cancel{});
    }
    // Port 0 lets the system pick a free port, which the program then announces on stderr.
    testing::Child child = testing::start({"--history", path, "--serve", "127.0.0.1:0"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t at = std::string::npos;
    // Reads stderr until both the announcement and the end of its line have arrived, so the port
    // digits are complete; it gives up after 10 s, on a poll error or at the end of the stream.
    while ((at = child.err.find("127.0.0.1:")) == std::string::npos || child.err.find('\n', at) == std::string::npos) {
        pollfd readable{child.errFd, POLLIN, 0};
        char buffer[512];
        if (std::chrono::steady_clock::now() > deadline || ::poll(&readable, 1, 200) < 0) {
            break;
        }
        if (readable.revents != 0) {
            const ssize_t got = ::read(child.errFd, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            child.err.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ASSERT_NE(at, std::string::npos) << child.err;
    const int port = std::stoi(child.err.substr(at + 10));
    const std::string response = httpGet(port, "/yield.json");
    // The body starts after the blank line that ends the head.
    const std::size_t body = response.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << response;
    const nlohmann::json figures = nlohmann::json::parse(response.substr(body + 4));
    EXPECT_EQ(figures.at("by"), "hour");
    EXPECT_EQ(figures.at("total").at("attempts"), 1) << "the last 12 hours hold the recent row alone";
    EXPECT_EQ(figures.at("groups").at(0).at("passed"), 1);
    ::kill(child.pid, SIGINT);
    const testing::Outcome ended = testing::finish(child, 5);
    EXPECT_EQ(ended.status, 1) << "ended by Ctrl-C, as an interrupted run is";
}

// Each text is parsed against a fixed now: spans count back from it, and every unreadable text
// gives nullopt.
TEST(YieldTime, IsoDatesAndTimesAndSpansBackFromNow) {
    const UtcMillis now = 1797436800000;  // 2026-12-16T16:00:00Z
    const struct {
        const char* text;
        std::optional<UtcMillis> expected;
    } cases[] = {
        {"2026-12-16", 1797379200000},
        {"2026-12-16T15:30", 1797435000000},
        {"2026-12-16 15:30:05", 1797435005000},
        {"2026-12-16T15:30:05.25Z", 1797435005250},
        {"2026-12-16T15:30:05.123456", 1797435005123},
        {"2026-12-16T17:30+02:00", 1797435000000},
        {"2026-12-16T10:30-0500", 1797435000000},
        {"8h", now - 8 * 3600000},
        {"7d", now - 7 * 86400000LL},
        {"30m", now - 30 * 60000},
        {"2w", now - 14 * 86400000LL},
        {"", std::nullopt},
        {"h", std::nullopt},
        {"8x", std::nullopt},
        {"-8h", std::nullopt},
        {"2026-02-30", std::nullopt},
        {"2026-12-16T24:00", std::nullopt},
        {"2026-12-16T15", std::nullopt},
        {"2026-12-16T15:30:05.", std::nullopt},
        {"2026-12-16T15:30+2", std::nullopt},
        {"2026-12-16T15:30 junk", std::nullopt},
    };
    // A text without a zone is read as UTC, so 15:30 is the same instant as 17:30+02:00 and
    // 10:30-0500, and an offset may be written with or without a colon. Fractions are kept to
    // milliseconds: .123456 gives 123 ms and .25 gives 250.
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parseTime(text, now), expected) << text;
    }
    // isoMillis prints the milliseconds as three digits, hourKey drops the minutes and seconds
    // past the hour, and parseRecordTime reads isoMillis' form back to the same instant.
    EXPECT_EQ(isoMillis(1797435005250), "2026-12-16T15:30:05.250Z");
    EXPECT_EQ(hourKey(1797435005250), "2026-12-16T15:00Z");
    EXPECT_EQ(parseRecordTime("2026-12-16T15:30:05.250Z"), 1797435005250);
}

}  // namespace
}  // namespace boardflash
