// The record into PostgreSQL, for real: a throwaway server started here
// (initdb and postgres from Debian's postgresql, as a user other than root,
// on 127.0.0.1 and a free port, in a temporary folder, with a password
// login). A machine without the server's programs fails these tests: CI
// installs them (scripts/setup.sh).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <regex>
#include <thread>

#include "end_to_end.h"
#include "record/store.h"
#include "record_test_db.h"
#include "virtual_board.h"
#include "cli/yield_run.h"
#include "yield_seed.h"

namespace boardflash {
namespace {

using testing::DbRow;

const std::string password = "s3cret-Pw";

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The newest server Debian installed: /usr/lib/postgresql/N/bin.
fs::path serverPrograms() {
    fs::path found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
        if (fs::exists(entry.path() / "bin" / "postgres") && entry.path() > found.parent_path()) {
            found = entry.path() / "bin";
        }
    }
    return found;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return child;
}

int waitFor(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Takes connections (the kernel's backlog) and never says a word.
struct SilentListener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    SilentListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 8);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    ~SilentListener() { ::close(fd); }
    // Whether a connection waits in the backlog; it is taken out of it (and closed) once its caller is gone.
    bool called(double seconds) const {
        pollfd watched{fd, POLLIN, 0};
        return ::poll(&watched, 1, static_cast<int>(seconds * 1000)) == 1;
    }
    void forget() const {
        pollfd watched{fd, POLLIN, 0};
        while (::poll(&watched, 1, 0) == 1) {
            ::close(::accept(fd, nullptr, nullptr));
        }
    }
};

// Another client's lock held until the object goes: an administrator's ALTER or VACUUM FULL, say.
class TableLock {
public:
    TableLock(const std::string& conninfo, const std::string& table) : connection_(PQconnectdb(conninfo.c_str())) {
        PQclear(PQexec(connection_, "BEGIN"));
        PQclear(PQexec(connection_, ("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE").c_str()));
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    ~TableLock() { PQfinish(connection_); }

private:
    PGconn* connection_;
};

class Postgres : public EndToEnd {
protected:
    static std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    static inline fs::path home;
    static inline pid_t server = -1;
    static inline int port = 0;
    static inline std::string failure;

    static void SetUpTestSuite() {
        const fs::path bin = serverPrograms();
        if (bin.empty()) {
            failure = "no PostgreSQL server programs under /usr/lib/postgresql (install postgresql)";
            return;
        }
        // initdb refuses root: the server runs as the postgres user Debian's package makes, else nobody.
        const char* user = ::getpwnam("postgres") != nullptr ? "postgres" : "nobody";
        const passwd* account = ::getpwnam(user);
        home = fs::temp_directory_path() / ("boardflash-pg-" + std::to_string(::getpid()));
        fs::create_directories(home);
        std::ofstream(home / "pw") << password << "\n";
        for (const fs::path& path : {home, home / "pw"}) {
            if (::chown(path.c_str(), account->pw_uid, account->pw_gid) != 0) {
                failure = "cannot hand " + path.string() + " to " + user;
                return;
            }
        }
        const std::string log = (home / "server.log").string();
        if (waitFor(spawn({"/usr/sbin/runuser", "-u", user, "--", (bin / "initdb").string(), "-D",
                           (home / "data").string(), "-U", "boardflash", "--auth=scram-sha-256",
                           "--pwfile=" + (home / "pw").string(), "-E", "UTF8", "--no-sync"},
                          (home / "initdb.log").string())) != 0) {
            failure = "initdb failed; see " + (home / "initdb.log").string();
            return;
        }
        port = freePort();
        server = spawn({"/usr/sbin/runuser", "-u", user, "--", (bin / "postgres").string(), "-D",
                        (home / "data").string(), "-p", std::to_string(port), "-k", home.string(), "-c",
                        "listen_addresses=127.0.0.1", "-c", "fsync=off"},
                       log);
        for (int i = 0; i < 300; ++i) {
            if (PQping(conninfo().c_str()) == PQPING_OK) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        failure = "the server did not start; see " + log;
    }

    static void TearDownTestSuite() {
        if (server > 0) {
            ::kill(server, SIGTERM);
            waitFor(server);
        }
        fs::remove_all(home);
    }

    void SetUp() override {
        EndToEnd::SetUp();
        ASSERT_TRUE(failure.empty()) << failure;
        // Kept rows go here, not into the user's own state folder.
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    }

    // The newest row's id: the rows of a test are those after it (the server serves every test of the process).
    static std::string lastId() {
        try {
            return testing::postgresRows(conninfo(), "SELECT coalesce(max(id), 0) AS id FROM uploads").at(0).at("id");
        } catch (const std::runtime_error&) {
            return "0";  // no table yet
        }
    }

    // The program's own statement waits for a lock.
    static bool lockAwaited(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (testing::postgresRows(conninfo(), "SELECT count(*) AS n FROM pg_locks WHERE NOT granted")
                    .at(0)
                    .at("n") != "0") {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    static std::string conninfo() {
        return "host=127.0.0.1 port=" + std::to_string(port) + " user=boardflash dbname=postgres password=" +
               password;
    }
    static std::string url(const std::string& secret = password) {
        return "postgresql://boardflash:" + secret + "@127.0.0.1:" + std::to_string(port) + "/postgres";
    }
    static std::string shown() {
        return "postgresql://boardflash:***@127.0.0.1:" + std::to_string(port) + "/postgres";
    }
};

// Programs started together make the table once between them, each writes
// its row, and the password shows nowhere: not on either stream (with -v,
// --trace or --json), not in the record.
TEST_F(Postgres, RowsFromSeveralProgramsAndThePasswordNowhere) {
    const std::string image = this->image(6000);
    const std::vector<std::vector<std::string>> extras{{}, {"-v"}, {"--trace"}, {"--json"}};
    std::vector<std::unique_ptr<vboard::VirtualBoard>> boards;
    std::vector<testing::Child> programs;
    for (std::size_t i = 0; i < extras.size(); ++i) {
        boards.push_back(std::make_unique<vboard::VirtualBoard>(vboard::Script{}));
        std::vector<std::string> command = args(boards.back()->portPath(), "115200", "Board1", image);
        command.insert(command.end(), {"--history", url(), "--station", "station-" + std::to_string(i)});
        command.insert(command.end(), extras[i].begin(), extras[i].end());
        programs.push_back(testing::start(command));
    }
    for (testing::Child& program : programs) {
        const Outcome run = testing::finish(program, 60);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.find(password), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find(password), std::string::npos) << run.err;
    }
    const std::vector<DbRow> rows =
        testing::postgresRows(conninfo(), "SELECT u.*, u::text AS whole FROM uploads u ORDER BY station");
    ASSERT_EQ(rows.size(), extras.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].at("station"), "station-" + std::to_string(i));
        EXPECT_EQ(rows[i].at("result"), "success");
        EXPECT_EQ(rows[i].at("bytes"), "6000");
        EXPECT_EQ(rows[i].at("port"), boards[i]->portPath());
        EXPECT_EQ(rows[i].at("whole").find(password), std::string::npos);
    }
    EXPECT_EQ(testing::postgresRows(conninfo(), "SELECT version FROM boardflash_schema").at(0).at("version"), "4");
}

// A refused login and a server that never answers: status 1, no frame out,
// the store named with its password masked.
TEST_F(Postgres, AStoreThatCannotBeReachedOrRefusesTheLogin) {
    const std::string image = this->image(5000);
    vboard::VirtualBoard board{vboard::Script{}};
    const SilentListener silent;
    const std::string silentUrl =
        "postgresql://boardflash:" + password + "@127.0.0.1:" + std::to_string(silent.port) + "/postgres";
    const std::string silentShown = "postgresql://boardflash:***@127.0.0.1:" + std::to_string(silent.port) + "/postgres";

    const int nobody = freePort();  // nothing listens there
    const std::string nobodyUrl = "postgresql://boardflash:" + password + "@127.0.0.1:" + std::to_string(nobody) + "/postgres";
    const std::string nobodyShown = "postgresql://boardflash:***@127.0.0.1:" + std::to_string(nobody) + "/postgres";
    std::string shortUrl = url("wrong-" + password);
    shortUrl.replace(0, std::string("postgresql").size(), "postgres");
    std::string shortShown = shown();
    shortShown.replace(0, std::string("postgresql").size(), "postgres");
    const struct {
        std::string url;
        std::string shown;
        std::string cause;
        double atLeast;
    } cases[] = {
        {url("wrong-" + password), shown(), "password authentication failed", 0},
        {shortUrl, shortShown, "password authentication failed", 0},
        {nobodyUrl, nobodyShown, "Connection refused", 0},
        {silentUrl, silentShown, "timeout", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const auto started = std::chrono::steady_clock::now();
        const Outcome run =
            testing::run(with(args(board.portPath(), "115200", "Board1", image), {"--history", c.url, "--json"}), 60);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("boardflash: error: history " + c.shown + ": cannot connect: "), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(c.cause), std::string::npos) << run.err;
        EXPECT_NE(run.out.find(R"("code":"history_error")"), std::string::npos) << run.out;
        EXPECT_EQ((run.out + run.err).find(password), std::string::npos) << run.out << run.err;
        // libpq's lines and tabs joined: the cause is one line.
        EXPECT_EQ(run.err.find('\t'), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        // The 10 s connect timeout, with room for a loaded machine; never the TCP stack's minutes.
        EXPECT_GE(seconds, c.atLeast);
        EXPECT_LT(seconds, 40);
    }
    EXPECT_TRUE(board.wire().empty());
}

// Ctrl-C, SIGTERM and SIGHUP are heard within a second wherever the run
// waits on the server: a row's INSERT behind another client's table lock
// (after a successful upload), the opening behind a lock on the schema, a
// connect to a server that never answers. The row that could not be written
// is kept; the next run writes the kept rows, each once.
TEST_F(Postgres, SignalsAreHeardWhereverTheServerHoldsTheRunAndKeptRowsComeNextRun) {
    const std::string image = this->image(6000);
    std::vector<std::unique_ptr<vboard::VirtualBoard>> boards;
    const auto board = [&] {
        boards.push_back(std::make_unique<vboard::VirtualBoard>(vboard::Script{}));
        return boards.back()->portPath();
    };
    const std::string before = lastId();
    ASSERT_EQ(testing::run(with(args(board(), "115200", "Board1", image), {"--history", url()})).status, 0);
    const SilentListener silent;
    const std::string silentUrl =
        "postgresql://boardflash:" + password + "@127.0.0.1:" + std::to_string(silent.port) + "/postgres";
    enum class Where { row, opening, connect };
    std::size_t kept = 0;
    for (const Where where : {Where::row, Where::opening, Where::connect}) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(where)) + " " + strsignal(signal));
            std::unique_ptr<TableLock> lock;
            if (where != Where::connect) {
                lock = std::make_unique<TableLock>(conninfo(), where == Where::row ? "uploads" : "boardflash_schema");
            }
            const std::string port = board();
            testing::Child program = testing::start(with(
                args(port, "115200", "Board1", image), {"--history", where == Where::connect ? silentUrl : url(), "--json"}));
            if (where == Where::row) {
                ASSERT_TRUE(testing::waitForOutput(program, R"("type":"end")", 20)) << program.out;
            }
            ASSERT_TRUE(where == Where::connect ? silent.called(20) : lockAwaited(20));
            const auto sent = std::chrono::steady_clock::now();
            ::kill(program.pid, signal);
            const Outcome run = testing::finish(program, 20);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
            // Within a second, with room for a loaded machine; never the store's own 10 s limits.
            EXPECT_LT(seconds, 2.5);
            EXPECT_EQ(run.status, 1) << run.err;
            if (where == Where::row) {
                ++kept;
                EXPECT_NE(run.out.find(R"("result":"success")"), std::string::npos) << run.out;
                EXPECT_NE(run.out.find(R"("code":"history_error")"), std::string::npos) << run.out;
                // The rows kept before are written first: they wait behind the same lock, and are kept again.
                EXPECT_NE(run.err.find(": " + std::to_string(kept) + (kept == 1 ? " row" : " rows") +
                                       " not written, kept in " + (dir / "state" / "boardflash" / "spool").string()),
                          std::string::npos)
                    << run.err;
            } else {
                EXPECT_TRUE(boards.back()->wire().empty());
                EXPECT_NE(run.err.find("while opening the record"), std::string::npos) << run.err;
                EXPECT_NE(run.out.find(R"("code":"interrupted")"), std::string::npos) << run.out;
            }
            EXPECT_EQ((run.out + run.err).find(password), std::string::npos);
            silent.forget();
        }
    }
    EXPECT_EQ(kept, 3u);
    const Outcome next = testing::run(with(args(board(), "115200", "Board1", image), {"--history", url()}));
    EXPECT_EQ(next.status, 0) << next.err;
    const std::vector<DbRow> rows = testing::postgresRows(
        conninfo(), "SELECT count(*) AS n, count(DISTINCT attempt_id) AS ids, count(*) FILTER (WHERE result = "
                    "'success') AS done FROM uploads WHERE id > " + before);
    EXPECT_EQ(rows.at(0).at("n"), std::to_string(kept + 2));  // the first run's, the kept, the last run's
    EXPECT_EQ(rows.at(0).at("ids"), rows.at(0).at("n"));
    EXPECT_EQ(rows.at(0).at("done"), rows.at(0).at("n"));
    for (const auto& entry : fs::recursive_directory_iterator(dir / "state")) {
        EXPECT_FALSE(entry.is_regular_file()) << entry.path() << " left behind";
    }
}

// The server ends the program's connection while the first of two boards is
// under way (an administrator, a restart): the next row makes a new one, and
// both rows are written, at times the test's own clock agrees with.
TEST_F(Postgres, AConnectionTheServerDroppedIsMadeAgain) {
    const std::string image = this->image(10000);
    vboard::Script dropping;
    dropping.onFrame = [](const std::string& selector) {
        if (selector == "data:1") {
            testing::postgresRows(conninfo(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                              "WHERE application_name = 'boardflash'");
        }
    };
    vboard::VirtualBoard first{dropping};
    vboard::VirtualBoard second{vboard::Script{}};
    const std::string before = lastId();
    const std::string from = testing::utcNow();
    const Outcome run = testing::run({"--port", first.portPath(), "--port", second.portPath(), "--jobs", "1", "--baud",
                                      "115200", "--board", "Board1", "--url", image, "--history", url()});
    const std::string to = testing::utcNow();
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<DbRow> rows = testing::postgresRows(
        conninfo(), "SELECT port, result, to_char(started AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS') AS started "
                    "FROM uploads WHERE id > " + before + " ORDER BY started");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("port"), first.portPath());
    EXPECT_EQ(rows[1].at("port"), second.portPath());
    for (const DbRow& row : rows) {
        EXPECT_EQ(row.at("result"), "success");
        EXPECT_GE(row.at("started"), from);
        EXPECT_LE(row.at("started"), to);
    }
}

// A password with every character a URL gives a meaning to, written in each
// way a user might: where it connects, the upload is recorded; where it
// cannot be read, the run is refused. Either way no piece of it shows on
// either stream (--json and --trace), in the record, or in the command line
// the system shows while the program runs.
TEST_F(Postgres, EveryShapeOfPasswordStaysHidden) {
    const std::string raw = "Qz9/Wx8@Vc7&Bn6?Mk5#Lp4";
    const std::string encoded = "Qz9%2FWx8%40Vc7%26Bn6%3FMk5%23Lp4";
    const std::vector<std::string> pieces{"Qz9", "Wx8", "Vc7", "Bn6", "Mk5", "Lp4"};
    testing::postgresRows(conninfo(), "CREATE ROLE shape LOGIN SUPERUSER PASSWORD '" + raw + "'");
    const std::string at = "@127.0.0.1:" + std::to_string(port) + "/postgres";
    const struct {
        std::string dest;
        std::string refusal;  // empty: the upload is recorded
    } cases[] = {
        {"postgresql://shape:" + encoded + at, ""},
        {"PostgreSQL://shape:" + encoded + at, ""},
        {"host=127.0.0.1 port=" + std::to_string(port) + " user=shape dbname=postgres password='" + raw + "'", ""},
        {"postgresql://shape:" + raw + at, "percent-encode"},
        {"postgres://shape" + at + "?password=" + raw, "libpq cannot read it"},
        // What libpq refuses is named.
        {"postgresql://shape:" + encoded + at + "?nonsense=1", "invalid URI query parameter: \"nonsense\""},
    };
    const auto expectHidden = [&pieces](const std::string& text) {
        for (const std::string& piece : pieces) {
            EXPECT_EQ(text.find(piece), std::string::npos) << piece << " in: " << text;
        }
    };
    const std::string image = this->image(10000);
    int recorded = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest);
        vboard::Script stuck;
        stuck.refuse = {{"data:2", 1 << 30}};  // the run lasts until the signal
        vboard::VirtualBoard board{stuck};
        testing::Child program = testing::start(with(args(board.portPath(), "115200", "Board1", image),
                                                     {"--history", c.dest, "--station", "shapes", "--json", "--trace"}));
        if (c.refusal.empty()) {
            ASSERT_TRUE(testing::waitForOutput(program, R"("type":"progress")", 20)) << program.out;
            std::ifstream file("/proc/" + std::to_string(program.pid) + "/cmdline", std::ios::binary);
            const std::string shownLine{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            EXPECT_NE(shownLine.find("--history"), std::string::npos) << shownLine;
            expectHidden(shownLine);
            ::kill(program.pid, SIGINT);
            ++recorded;
        }
        const Outcome run = testing::finish(program, 30);
        EXPECT_EQ(run.status, 1);
        expectHidden(run.out + run.err);
        if (!c.refusal.empty()) {
            EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
            EXPECT_NE(run.out.find(R"("code":"history_error")"), std::string::npos) << run.out;
            EXPECT_TRUE(board.wire().empty());
        }
    }
    const std::vector<DbRow> rows =
        testing::postgresRows(conninfo(), "SELECT u::text AS whole FROM uploads u WHERE station = 'shapes'");
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(recorded));
    for (const DbRow& row : rows) {
        expectHidden(row.at("whole"));
    }
}

// The record's owner makes the schema once (--init-history); a station's
// role may only read the schema's version and add rows, and records its
// uploads with no more. --check asks the server and makes nothing.
TEST_F(Postgres, AStationRoleThatMayOnlyInsertRecordsItsUploads) {
    testing::postgresRows(conninfo(), "CREATE DATABASE least");
    testing::postgresRows(conninfo(), "CREATE ROLE station LOGIN PASSWORD 'st-Pw'");
    const std::string at = "@127.0.0.1:" + std::to_string(port) + "/least";
    const std::string owner = "postgresql://boardflash:" + password + at;
    const std::string station = "postgresql://station:st-Pw" + at;
    const std::string leastInfo = "host=127.0.0.1 port=" + std::to_string(port) +
                                  " user=boardflash dbname=least password=" + password;
    const auto tableExists = [&leastInfo] {
        return testing::postgresRows(leastInfo, "SELECT to_regclass('uploads') IS NOT NULL AS made").at(0).at("made") == "t";
    };
    const std::string image = this->image(6000);
    vboard::VirtualBoard board{vboard::Script{}};
    const auto check = [&](const std::string& dest) {
        return testing::run({"--port", board.portPath(), "--baud", "115200", "--board", "Board1", "--url", image,
                             "--check", "--history", dest});
    };

    const Outcome ownerCheck = check(owner);
    EXPECT_EQ(ownerCheck.status, 0) << ownerCheck.out << ownerCheck.err;
    EXPECT_TRUE(std::regex_search(ownerCheck.out, std::regex("\nhistory +postgresql://boardflash:\\*\\*\\*@\\S+/least +ready\n")))
        << ownerCheck.out;
    const Outcome stationCheck = check(station);
    EXPECT_EQ(stationCheck.status, 1);
    EXPECT_NE(stationCheck.out.find("this role may not make it"), std::string::npos) << stationCheck.out;
    EXPECT_FALSE(tableExists());

    const Outcome early =
        testing::run(with(args(board.portPath(), "115200", "Board1", image), {"--history", station}));
    EXPECT_EQ(early.status, 1);
    EXPECT_NE(early.err.find("--init-history once as the record's owner"), std::string::npos) << early.err;
    EXPECT_TRUE(board.wire().empty());

    const Outcome init = testing::run({"--history", owner, "--init-history"});
    EXPECT_EQ(init.status, 0) << init.err;
    EXPECT_NE(init.out.find("is ready: its schema is version"), std::string::npos) << init.out;
    // The grants the guide gives a station.
    testing::postgresRows(leastInfo,
                          "GRANT SELECT ON boardflash_schema TO station;"
                          "GRANT INSERT ON uploads TO station;"
                          "GRANT USAGE ON SEQUENCE uploads_id_seq TO station;");

    const Outcome recorded = testing::run(
        with(args(board.portPath(), "115200", "Board1", image), {"--history", station, "--station", "least-1"}), 60);
    EXPECT_EQ(recorded.status, 0) << recorded.err;
    const std::vector<DbRow> rows = testing::postgresRows(leastInfo, "SELECT station, result FROM uploads");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("station"), "least-1");
    EXPECT_EQ(rows[0].at("result"), "success");
    const DbRow rights = testing::postgresRows(
        leastInfo,
        "SELECT has_table_privilege('station', 'uploads', 'UPDATE') AS u, "
        "has_table_privilege('station', 'uploads', 'DELETE') AS d, "
        "has_schema_privilege('station', 'public', 'CREATE') AS c").at(0);
    EXPECT_EQ(rights.at("u") + rights.at("d") + rights.at("c"), "fff");
}

// The seeded record of the SQLite yield test, written into PostgreSQL: the
// same figures, case by case; a role that may only read the table reads them.
TEST_F(Postgres, TheYieldOfTheSeededRecordIsThatOfSqlite) {
    testing::postgresRows(conninfo(), "CREATE DATABASE yield_seed");
    const std::string seeded = "host=127.0.0.1 port=" + std::to_string(port) +
                               " user=boardflash dbname=yield_seed password=" + password;
    {
        const std::unique_ptr<Store> store = openStore(seeded);
        for (const UploadRow& row : testing::yieldSeed()) {
            store->write(row, Cancel{});
        }
    }
    testing::expectYieldCases([&seeded](Grouping by, const char* since, const char* until) {
        return recordYield(seeded,
                           YieldQuery{by, since ? parseTime(since, 0) : std::nullopt,
                                      until ? parseTime(until, 0) : std::nullopt},
                           Cancel{});
    });
    testing::postgresRows(seeded, "CREATE ROLE viewer LOGIN PASSWORD 'vw-Pw'; GRANT SELECT ON uploads, "
                                  "boardflash_schema TO viewer");
    const YieldReport viewed = recordYield("host=127.0.0.1 port=" + std::to_string(port) +
                                               " user=viewer dbname=yield_seed password=vw-Pw",
                                           YieldQuery{}, Cancel{});
    EXPECT_EQ(viewed.total.attempts, 9);
}

}  // namespace
}  // namespace boardflash
