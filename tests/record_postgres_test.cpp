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

#include <chrono>
#include <thread>

#include "end_to_end.h"
#include "record/store.h"
#include "record_test_db.h"
#include "virtual_board.h"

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
    EXPECT_EQ(testing::postgresRows(conninfo(), "SELECT version FROM boardflash_schema").at(0).at("version"), std::to_string(schemaVersion));
}

// A refused login and a server that never answers: status 1, no frame out,
// the store named with its password masked.
TEST_F(Postgres, AStoreThatCannotBeReachedOrRefusesTheLogin) {
    const std::string image = this->image(5000);
    vboard::VirtualBoard board{vboard::Script{}};
    // Takes the connection (the kernel's backlog) and never says a word.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string silentUrl =
        "postgresql://boardflash:" + password + "@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/postgres";
    const std::string silentShown =
        "postgresql://boardflash:***@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/postgres";

    const struct {
        std::string url;
        std::string shown;
        std::string cause;
        double atLeast;
    } cases[] = {
        {url("wrong-" + password), shown(), "password authentication failed", 0},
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
        // The 10 s connect timeout, with room for a loaded machine; never the TCP stack's minutes.
        EXPECT_GE(seconds, c.atLeast);
        EXPECT_LT(seconds, 40);
    }
    ::close(silent);
    EXPECT_TRUE(board.wire().empty());
}

}  // namespace
}  // namespace boardflash
