// The record into a SQLite file, end to end: the built program against
// virtual boards, each upload attempt a row; several programs into one file;
// every store that cannot be used refused before a frame goes out; Ctrl-C;
// a store held by another program; a row kept for the next run; a run killed.
#include <signal.h>
#include <sqlite3.h>

#include <mutex>

#include <regex>
#include <set>

#include "end_to_end.h"
#include "record/store.h"
#include "record_test_db.h"
#include "virtual_board.h"

namespace boardflash {
namespace {

using testing::DbRow;
using testing::utcNow;

class Record : public EndToEnd {
protected:
    std::vector<std::unique_ptr<vboard::VirtualBoard>> boards;

    vboard::VirtualBoard& add(vboard::Script script = {}) {
        boards.push_back(std::make_unique<vboard::VirtualBoard>(std::move(script)));
        return *boards.back();
    }
    std::string db() const { return (dir / "history.db").string(); }
    std::vector<DbRow> rows() const { return testing::sqliteRows(db(), "SELECT * FROM uploads ORDER BY id"); }
    static std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
};

// Both times well formed, in order, and within [from, to] of the test's clock.
void expectTimes(const DbRow& row, const std::string& from, const std::string& to) {
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    EXPECT_TRUE(std::regex_match(row.at("started"), iso)) << row.at("started");
    EXPECT_TRUE(std::regex_match(row.at("finished"), iso)) << row.at("finished");
    EXPECT_LE(row.at("started"), row.at("finished"));
    EXPECT_GE(row.at("started").substr(0, 19), from);
    EXPECT_LE(row.at("finished").substr(0, 19), to);
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// A write lock on the file held by this process, as another program's long write would hold it.
class WriteLock {
public:
    explicit WriteLock(const std::string& path) {
        sqlite3_open(path.c_str(), &db_);
        sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    ~WriteLock() { sqlite3_close(db_); }  // lets go: the transaction is rolled back

private:
    sqlite3* db_ = nullptr;
};

TEST_F(Record, ASuccessAndAFailureEachGiveARowAndTheReportStaysTheSame) {
    const std::string url = image(10000);
    const std::string from = utcNow();
    vboard::VirtualBoard& good = add();
    vboard::Script vanishing;
    vanishing.vanishAt = "data:2";
    vboard::VirtualBoard& gone = add(vanishing);

    const Outcome done = testing::run(with(args(good.portPath(), "115200", "Board1", url),
                                           {"--history", db(), "--station", "line-3", "--operator", "alice",
                                            "--label", "SN-0042"}));
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(testing::withoutSeconds(done.out), banner(good.portPath(), "115200", "Board1") +
                                                     fileLines(good.portPath(), url, 10000) +
                                                     writingLines(url, 10000) + report("### | 100%", 10000, url, true));
    const Outcome failed = testing::run(with(args(gone.portPath(), "115200", "Board1", url), {"--history", db()}));
    EXPECT_EQ(failed.status, 1);
    const std::string to = utcNow();

    const std::vector<DbRow> got = rows();
    ASSERT_EQ(got.size(), 2u);
    const DbRow& ok = got[0];
    EXPECT_EQ(ok.at("attempt"), "1");
    EXPECT_EQ(ok.at("station"), "line-3");
    EXPECT_EQ(ok.at("operator"), "alice");
    EXPECT_EQ(ok.at("label"), "SN-0042");
    EXPECT_EQ(ok.at("port"), good.portPath());
    EXPECT_EQ(ok.at("adapter"), "NULL");  // a pseudo-terminal has no USB identity
    EXPECT_EQ(ok.at("board"), "Board1");
    EXPECT_EQ(ok.at("image"), url);
    EXPECT_EQ(ok.at("image_bytes"), "10000");
    EXPECT_EQ(ok.at("bytes"), "10000");
    EXPECT_EQ(ok.at("result"), "success");
    EXPECT_EQ(ok.at("code"), "NULL");
    EXPECT_EQ(ok.at("message"), "NULL");
    EXPECT_EQ(ok.at("tool_version"), BOARDFLASH_PROJECT_VERSION);
    EXPECT_GT(std::stod(ok.at("seconds")), 0.0);
    EXPECT_TRUE(std::regex_match(ok.at("image_sha256"), std::regex("[0-9a-f]{64}"))) << ok.at("image_sha256");
    EXPECT_EQ(got[1].at("image_sha256"), ok.at("image_sha256"));  // the same image
    expectTimes(ok, from, to);

    const DbRow& bad = got[1];
    EXPECT_NE(bad.at("run"), ok.at("run"));
    EXPECT_EQ(bad.at("result"), "fail");
    EXPECT_EQ(bad.at("code"), "vanished");
    EXPECT_EQ(bad.at("bytes"), "4096");  // as the report counts them
    EXPECT_NE(bad.at("message").find("data frame 2 of 3"), std::string::npos) << bad.at("message");
    EXPECT_EQ(bad.at("operator"), "NULL");
    EXPECT_EQ(bad.at("label"), "NULL");
    EXPECT_FALSE(bad.at("station").empty());  // the host name
    expectTimes(bad, from, to);
    EXPECT_NE(bad.at("attempt_id"), ok.at("attempt_id"));

    EXPECT_EQ(testing::sqliteRows(db(), "PRAGMA user_version").at(0).at("user_version"), "4");
    EXPECT_EQ(testing::sqliteRows(db(), "PRAGMA journal_mode").at(0).at("journal_mode"), "wal");
}

// The board behind a link vanishes once; by the retry, the link leads to a
// board that takes the image. Labels come from the plan, one line without.
TEST_F(Record, APlanWithLabelsAndARetryGiveARowPerAttempt) {
    const std::string url = image(10000);
    vboard::VirtualBoard& second = add();
    const fs::path link = dir / "board-link";
    const fs::path fresh = dir / "board-link.new";
    vboard::Script once;
    once.vanishAt = "data:2";
    once.onFrame = [&](const std::string& selector) {
        if (selector == "data:2") {
            fs::create_symlink(second.portPath(), fresh);
            fs::rename(fresh, link);
        }
    };
    vboard::VirtualBoard& first = add(once);
    fs::create_symlink(first.portPath(), link);
    vboard::VirtualBoard& steady = add();
    const fs::path plan = dir / "plan.csv";
    std::ofstream(plan) << "port,board,image,label\n"
                        << link.string() << ",Board1," << url << ",\"SN 1, rev B\"\n"
                        << steady.portPath() << ",Board1," << url << ",\n";

    const std::string from = utcNow();
    const Outcome run = testing::run({"--plan", plan.string(), "--baud", "115200", "--retry", "1", "--history", db(),
                                      "--operator", "bob"});
    const std::string to = utcNow();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<DbRow> got =
        testing::sqliteRows(db(), "SELECT * FROM uploads ORDER BY port, attempt");
    ASSERT_EQ(got.size(), 3u);
    std::set<std::string> runs;
    for (const DbRow& row : got) {
        runs.insert(row.at("run"));
        EXPECT_EQ(row.at("operator"), "bob");
        expectTimes(row, from, to);
    }
    EXPECT_EQ(runs.size(), 1u);
    const std::vector<const DbRow*> linkRows = got[0].at("port") == link.string()
                                                   ? std::vector<const DbRow*>{&got[0], &got[1]}
                                                   : std::vector<const DbRow*>{&got[1], &got[2]};
    EXPECT_EQ(linkRows[0]->at("attempt"), "1");
    EXPECT_EQ(linkRows[0]->at("result"), "fail");
    EXPECT_EQ(linkRows[0]->at("code"), "vanished");
    EXPECT_EQ(linkRows[1]->at("attempt"), "2");
    EXPECT_EQ(linkRows[1]->at("result"), "success");
    for (const DbRow* row : linkRows) {
        EXPECT_EQ(row->at("label"), "SN 1, rev B");
    }
    const DbRow& steadyRow = got[0].at("port") == steady.portPath() ? got[0] : got[2];
    EXPECT_EQ(steadyRow.at("port"), steady.portPath());
    EXPECT_EQ(steadyRow.at("label"), "NULL");
    EXPECT_EQ(steadyRow.at("result"), "success");
}

// Programs started together wait for each other's writes and lose none.
TEST_F(Record, SeveralProgramsWriteOneFile) {
    const std::string url = image(6000);
    constexpr int count = 6;
    std::vector<testing::Child> programs;
    for (int i = 0; i < count; ++i) {
        vboard::VirtualBoard& board = add();
        programs.push_back(testing::start(with(args(board.portPath(), "115200", "Board1", url),
                                               {"--history", db(), "--label", "SN-" + std::to_string(i)})));
    }
    for (testing::Child& program : programs) {
        const Outcome run = testing::finish(program, 60);
        EXPECT_EQ(run.status, 0) << run.err;
    }
    const std::vector<DbRow> got = rows();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(count));
    std::set<std::string> labels;
    std::set<std::string> runs;
    for (const DbRow& row : got) {
        labels.insert(row.at("label"));
        runs.insert(row.at("run"));
        EXPECT_EQ(row.at("result"), "success");
    }
    EXPECT_EQ(labels.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(runs.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(testing::sqliteRows(db(), "PRAGMA integrity_check").at(0).at("integrity_check"), "ok");
}

// Each refused with status 1 before any byte reaches the board, the store and
// the cause named; with --json, the end object's code is history_error.
TEST_F(Record, AStoreThatCannotBeUsedEndsTheRunBeforeAnyFrame) {
    const std::string url = image(5000);
    vboard::VirtualBoard& board = add();
    const fs::path locked = dir / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(url, fs::perms::others_read, fs::perm_options::add);
    // A file anyone may write, in a folder only its owner may: SQLite's journal has no room.
    const fs::path readOnly = dir / "read-only";
    fs::create_directories(readOnly);
    testing::sqliteRows((readOnly / "h.db").string(), "PRAGMA user_version=0");
    fs::permissions(readOnly / "h.db", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    fs::permissions(readOnly, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(dir / "plain-file") << "x";
    std::ofstream(dir / "corrupt.db") << std::string(8192, 'Z');
    const std::string newer = (dir / "newer.db").string();
    testing::sqliteRows(newer, "PRAGMA user_version=5");
    struct Case {
        std::string store;
        std::string cause;
        std::vector<std::string> wrapper;
    };
    const std::vector<std::string> asNobody{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                            "--clear-groups"};
    const std::vector<Case> cases{
        {(dir / "missing" / "h.db").string(), "the folder " + (dir / "missing").string() + " does not exist", {}},
        {(dir / "plain-file" / "h.db").string(), (dir / "plain-file").string() + " is not a folder", {}},
        {dir.string(), "is a folder, not a database file", {}},
        {(dir / "corrupt.db").string(), "file is not a database", {}},
        {newer, "its schema is version 5, newer than this program's (4)", {}},
        {(locked / "h.db").string(), "the folder " + locked.string() + " is not writable", asNobody},
        {(readOnly / "h.db").string(), "the folder " + readOnly.string() + " is not writable", asNobody},
        {":memory:", "SQLite's database in memory ends with the run", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.store);
        for (const bool json : {false, true}) {
            std::vector<std::string> command = with(args(board.portPath(), "115200", "Board1", url), {"--history", c.store});
            if (json) {
                command.push_back("--json");
            }
            testing::Child program = testing::start(command, {}, c.wrapper);
            const Outcome run = testing::finish(program, 30);
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.err.find("boardflash: error: history " + c.store + ": "), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(c.cause), std::string::npos) << run.err;
            if (json) {
                EXPECT_NE(run.out.find(R"("code":"history_error")"), std::string::npos) << run.out;
                EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
            } else {
                EXPECT_EQ(run.out, "");
            }
        }
    }
    EXPECT_TRUE(board.wire().empty());
    EXPECT_FALSE(fs::exists(locked / "h.db"));
}

// Ctrl-C: every attempt under way still gets its row, code interrupted.
TEST_F(Record, CtrlCWritesTheInterruptedAttemptsRows) {
    const std::string url = image(10000);
    vboard::Script stuck;
    stuck.refuse = {{"data:2", 1 << 30}};  // only the signal ends these uploads
    std::vector<std::string> command{"--baud", "115200", "--board", "Board1", "--url", url, "--history", db()};
    for (int i = 0; i < 2; ++i) {
        command.insert(command.end(), {"--port", add(stuck).portPath()});
    }
    testing::Child program = testing::start(command);
    for (const auto& board : boards) {
        ASSERT_TRUE(testing::waitForOutput(program, board->portPath() + ": writing 40%\n", 20)) << program.out;
    }
    ::kill(program.pid, SIGINT);
    const Outcome run = testing::finish(program, 20);
    EXPECT_EQ(run.status, 1);
    const std::vector<DbRow> got = rows();
    ASSERT_EQ(got.size(), 2u);
    for (const DbRow& row : got) {
        EXPECT_EQ(row.at("result"), "fail");
        EXPECT_EQ(row.at("code"), "interrupted");
        EXPECT_NE(row.at("message").find("interrupted by Ctrl-C"), std::string::npos) << row.at("message");
    }
}

// Another program holds the file's write lock from the first frame on: the four boards end at their own pace, the run waits for the
// writer at its end (no summary yet), and the rows arrive once the lock goes.
TEST_F(Record, AFileHeldByAnotherProgramHoldsNoBoardBack) {
    const std::string url = image(10000);
    std::unique_ptr<WriteLock> held;
    std::once_flag once;
    vboard::Script holding;
    holding.onFrame = [&](const std::string&) {  // the first frame of any board, before any row
        std::call_once(once, [&] { held = std::make_unique<WriteLock>(db()); });
    };
    // One board at a time: a board that waited for its row would hold the next one back.
    std::vector<std::string> command{"--baud",    "115200", "--board", "Board1", "--url", url,
                                     "--history", db(),     "--json",  "--jobs", "1"};
    for (int i = 0; i < 4; ++i) {
        command.insert(command.end(), {"--port", add(holding).portPath()});
    }
    testing::Child program = testing::start(command);
    for (int i = 0; i < 200 && count(program.out, R"("type":"end")") < 4; ++i) {
        testing::waitForOutput(program, "never printed", 0.1);
    }
    ASSERT_EQ(count(program.out, R"("type":"end")"), 4u) << program.out;
    EXPECT_EQ(count(program.out, R"("result":"success")"), 4u) << program.out;
    testing::waitForOutput(program, R"("type":"summary")", 1);
    EXPECT_EQ(program.out.find(R"("type":"summary")"), std::string::npos) << "the run did not wait for its rows";
    EXPECT_TRUE(rows().empty());
    held.reset();
    const Outcome run = testing::finish(program, 30);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(R"("type":"summary")"), std::string::npos);
    const std::vector<DbRow> got = rows();
    ASSERT_EQ(got.size(), 4u);
    for (const DbRow& row : got) {
        EXPECT_EQ(row.at("result"), "success");
    }
}

// A lock held past the run's end: the upload is a success, the run is not;
// the row is kept beside the record, and the next run writes it first, once.
TEST_F(Record, ARowNotWrittenIsKeptAndTheNextRunWritesItOnce) {
    const std::string url = image(6000);
    std::unique_ptr<WriteLock> held;
    vboard::Script slow;
    slow.onFrame = [&](const std::string& selector) {
        if (selector == "end") {
            held = std::make_unique<WriteLock>(db());
        }
    };
    vboard::VirtualBoard& board = add(slow);
    const Outcome kept =
        testing::run(with(args(board.portPath(), "115200", "Board1", url), {"--history", db(), "--json"}), 60);
    EXPECT_EQ(kept.status, 1);
    EXPECT_NE(kept.out.find(R"("type":"end")"), std::string::npos);
    EXPECT_NE(kept.out.find(R"("result":"success")"), std::string::npos) << kept.out;
    EXPECT_NE(kept.out.find(R"("type":"history")"), std::string::npos) << kept.out;
    EXPECT_NE(kept.out.find(R"("code":"history_error")"), std::string::npos) << kept.out;
    // The stream keeps its schema and order: the history object after the upload's end.
    std::ofstream(dir / "out.ndjson") << kept.out;
    EXPECT_EQ(std::system(("/usr/bin/python3 " BOARDFLASH_SOURCE_DIR "/tests/json_stream_check.py " BOARDFLASH_SOURCE_DIR
                           "/doc/events.schema.json upload <" + (dir / "out.ndjson").string())
                              .c_str()),
              0);
    const std::string spool = db() + ".spool/";
    EXPECT_NE(kept.err.find("database is locked"), std::string::npos) << kept.err;
    EXPECT_NE(kept.err.find("boardflash: error: history " + db() + ": 1 row not written, kept in " + spool),
              std::string::npos)
        << kept.err;
    held.reset();
    EXPECT_TRUE(rows().empty());

    const Outcome next = testing::run(with(args(add().portPath(), "115200", "Board1", url), {"--history", db()}));
    EXPECT_EQ(next.status, 0) << next.err;
    const std::vector<DbRow> got = rows();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].at("port"), board.portPath());  // the kept row first
    EXPECT_NE(got[0].at("attempt_id"), got[1].at("attempt_id"));
    EXPECT_NE(got[0].at("run"), got[1].at("run"));
    EXPECT_TRUE(fs::is_empty(spool));
    // And a run after that finds nothing more to write.
    EXPECT_EQ(testing::run(with(args(add().portPath(), "115200", "Board1", url), {"--history", db()})).status, 0);
    EXPECT_EQ(rows().size(), 3u);
}

// A run killed mid-upload (kill -9: no handler runs) leaves its attempt in
// its journal; the next run records it as abandoned, at the time it started.
// A run into a SQLite file maps no PostgreSQL client.
TEST_F(Record, AnAttemptWhoseRunWasKilledIsRecordedByTheNextRun) {
    const std::string url = image(10000);
    vboard::Script stuck;
    stuck.refuse = {{"data:2", 1 << 30}};
    vboard::VirtualBoard& board = add(stuck);
    const std::string from = utcNow();
    testing::Child killed = testing::start(with(args(board.portPath(), "115200", "Board1", url), {"--history", db()}));
    ASSERT_TRUE(testing::waitForOutput(killed, "#", 20)) << killed.out;
    std::ifstream maps("/proc/" + std::to_string(killed.pid) + "/maps");
    const std::string mapped{std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
    EXPECT_NE(mapped.find("libsqlite3"), std::string::npos);
    EXPECT_EQ(mapped.find("libpq"), std::string::npos);
    ::kill(killed.pid, SIGKILL);
    EXPECT_EQ(testing::finish(killed, 10).status, 128 + SIGKILL);
    EXPECT_TRUE(rows().empty());
    const std::string to = utcNow();

    const Outcome next = testing::run(with(args(add().portPath(), "115200", "Board1", url), {"--history", db()}));
    EXPECT_EQ(next.status, 0) << next.err;
    const std::vector<DbRow> got = rows();
    ASSERT_EQ(got.size(), 2u);
    const DbRow& abandoned = got[0];
    EXPECT_EQ(abandoned.at("port"), board.portPath());
    EXPECT_EQ(abandoned.at("result"), "fail");
    EXPECT_EQ(abandoned.at("code"), "abandoned");
    EXPECT_EQ(abandoned.at("image"), url);
    EXPECT_GE(abandoned.at("started").substr(0, 19), from);
    EXPECT_LE(abandoned.at("started").substr(0, 19), to);
    EXPECT_EQ(got[1].at("result"), "success");
}

// The row as a factory reads it: the image's absolute path however it was
// given, the seconds to the millisecond, an empty label null, and a file the
// group may write where the umask lets it. A command line that never reaches
// a port writes no row and makes no file.
TEST_F(Record, RowsAFactoryCanUse) {
    image(6000);
    vboard::VirtualBoard& board = add();
    const std::vector<std::string> inDirWithGroupUmask{
        "/bin/sh", "-c", "umask 002 && cd \"$1\" && shift && exec \"$@\"", "sh", dir.string()};
    // The program's own path is made absolute by the wrapper's exec; the image is given relative.
    testing::Child program = testing::start(
        {"--port", board.portPath(), "--baud", "115200", "--board", "Board1", "--url", "fw.bin", "--history",
         "history.db", "--label", ""},
        {}, inDirWithGroupUmask);
    const Outcome run = testing::finish(program, 30);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<DbRow> got = rows();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("image"), (dir / "fw.bin").string());
    EXPECT_TRUE(std::regex_match(got[0].at("seconds"), std::regex(R"(\d+(\.\d{1,3})?)"))) << got[0].at("seconds");
    EXPECT_EQ(got[0].at("label"), "NULL");
    EXPECT_EQ(fs::status(db()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write |
                  fs::perms::others_read);

    const std::string unused = (dir / "unused.db").string();
    for (const std::vector<std::string>& wrong : {
             std::vector<std::string>{"--port", board.portPath(), "--baud", "115200", "--url", "fw.bin"},
             std::vector<std::string>{"--port", board.portPath(), "--baud", "115200", "--board", "B", "--url", "nope.bin"},
             std::vector<std::string>{"--port", board.portPath(), "--baud", "fast", "--board", "B", "--url", "fw.bin"},
         }) {
        testing::Child child = testing::start(with(wrong, {"--history", unused}), {},
                                              {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir.string()});
        const Outcome refused = testing::finish(child, 30);
        EXPECT_EQ(refused.status, 1);
        EXPECT_FALSE(fs::exists(unused)) << wrong[4];
    }
    // A label is one board's serial number: given for two boards, it is refused before either starts.
    vboard::VirtualBoard& other = add();
    const Outcome twoBoards = testing::run({"--port", board.portPath(), "--port", other.portPath(), "--baud", "115200",
                                            "--board", "Board1", "--url", (dir / "fw.bin").string(), "--history",
                                            unused, "--label", "SN-1"});
    EXPECT_EQ(twoBoards.status, 1);
    EXPECT_NE(twoBoards.err.find("--label is one board's serial number, and this run has 2 boards"), std::string::npos)
        << twoBoards.err;
    EXPECT_FALSE(fs::exists(unused));
    EXPECT_TRUE(other.wire().empty());
}

// A report named after a file the run reads, by its own name or through a
// link, is refused before any port opens, and the file keeps its bytes.
TEST_F(Record, TheReportNeverOverwritesWhatTheRunReads) {
    const std::string url = image(5000);
    vboard::VirtualBoard& board = add();
    const fs::path plan = dir / "plan.csv";
    std::ofstream(plan) << "port,board,image\n" << board.portPath() << ",Board1," << url << "\n";
    ASSERT_EQ(testing::run({"--history", db(), "--init-history"}).status, 0);
    fs::create_symlink(url, dir / "image-link");
    fs::create_hard_link(plan, dir / "plan-twin.csv");
    const struct {
        fs::path report;
        fs::path kept;
    } cases[] = {
        {plan, plan},
        {url, url},
        {db(), db()},
        {dir / "image-link", url},
        {dir / "plan-twin.csv", plan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        const std::vector<std::uint8_t> before = contents(c.kept.string());
        const Outcome run = testing::run({"--plan", plan.string(), "--baud", "115200", "--history", db(), "--report",
                                          c.report.string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("cannot write the report " + c.report.string() + ": it is "), std::string::npos)
            << run.err;
        EXPECT_EQ(contents(c.kept.string()), before);
    }
    EXPECT_TRUE(board.wire().empty());
    EXPECT_TRUE(rows().empty());
}

// --check opens the record as a run would, reads it whole, and makes
// nothing: a file it would create is ready; a damaged one is one line.
TEST_F(Record, CheckLooksAtTheRecordAndMakesNothing) {
    const std::string url = image(5000);
    vboard::VirtualBoard& board = add();
    const std::string damaged = (dir / "damaged.db").string();
    testing::sqliteRows(damaged, "PRAGMA page_size=4096");
    ASSERT_EQ(testing::run({"--history", damaged, "--init-history"}).status, 0);
    testing::sqliteRows(damaged, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                                 "INSERT INTO uploads (run, attempt, started, finished, seconds, station, label, bytes, "
                                 "result, tool_version) SELECT 'r', i, 's', 'f', 1, 'st', printf('SN-%08d', i), 1, "
                                 "'success', '1' FROM n");
    testing::sqliteRows(damaged, "PRAGMA wal_checkpoint(TRUNCATE)");
    {
        std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096 * 20);
        file << std::string(4096, '\x5a');
    }
    const std::string fresh = (dir / "fresh.db").string();
    const struct {
        std::string store;
        std::string check;
        int status;
    } cases[] = {
        {fresh, "ready", 0},
        {damaged, "the file is damaged: ", 1},
        {(dir / "missing" / "h.db").string(), "the folder " + (dir / "missing").string() + " does not exist", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.store);
        const Outcome run = testing::run(
            with(args(board.portPath(), "115200", "Board1", url), {"--check", "--history", c.store}));
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        const std::size_t row = run.out.find("\nhistory ");
        ASSERT_NE(row, std::string::npos) << run.out;
        const std::string line = run.out.substr(row + 1, run.out.find('\n', row + 1) - row - 1);
        EXPECT_NE(line.find(c.store), std::string::npos) << line;
        EXPECT_NE(line.find(c.check), std::string::npos) << line;
    }
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_TRUE(board.wire().empty());
}

// Where the PostgreSQL client library is missing, a PostgreSQL record is
// refused before any frame with the package to install; a SQLite record
// never needed it. The library is hidden from the program alone: /dev/null
// mounted over it in a mount namespace of its own (root only).
TEST_F(Record, APostgresRecordWithoutItsClientLibraryNamesThePackage) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "hiding a library takes a mount namespace: root only";
    }
    std::ifstream maps("/proc/self/maps");  // this test links libpq: where the system keeps it
    std::string library;
    for (std::string line; std::getline(maps, line);) {
        if (const std::size_t at = line.find('/'); at != std::string::npos && line.find("/libpq.so") != std::string::npos) {
            library = line.substr(at);
            break;
        }
    }
    ASSERT_FALSE(library.empty());
    const std::vector<std::string> hidden{"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                                          "mount --bind /dev/null \"$0\" && exec \"$@\"", library};
    const std::string url = image(5000);
    vboard::VirtualBoard& board = add();
    const struct {
        std::string dest;
        int status;
        std::string said;
    } cases[] = {
        {"postgresql://flash:s3cret@127.0.0.1:1/record", 1,
         "postgresql://flash:***@127.0.0.1:1/record: the PostgreSQL client library libpq.so.5 is not installed: "
         "install it (Debian and Ubuntu: apt install libpq5)"},
        {db(), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest);
        testing::Child program =
            testing::start(with(args(board.portPath(), "115200", "Board1", url), {"--history", c.dest}), {}, hidden);
        const Outcome run = testing::finish(program, 30);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
    }
    EXPECT_EQ(rows().size(), 1u);
}


// Under a small address space (ulimit -v 400000, as many CI containers set),
// 300 boards at once with the record on: a default stack per upload and per
// drain would take 4.8 GB of it, and the run used to abort with a third of
// the end objects and no report. Every board now flashes.
TEST_F(Record, ThreeHundredBoardsUnderASmallAddressSpace) {
    constexpr int count = 300;
    const std::string url = image(100);
    const std::string report = (dir / "run.csv").string();
    std::vector<std::string> command{"--baud", "115200", "--board", "Board1", "--url", url, "--history", db(),
                                     "--report", report, "--json"};
    for (int i = 0; i < count; ++i) {
        command.insert(command.end(), {"--port", add().portPath()});
    }
    testing::Child program = testing::start(command, {}, {"/usr/bin/prlimit", "--as=409600000", "--"});
    const Outcome run = testing::finish(program, 90);
    EXPECT_EQ(run.status, 0) << run.err;
    std::size_t ends = 0;
    for (std::size_t at = 0; (at = run.out.find("\"type\":\"end\",", at)) != std::string::npos; ++at) {
        ++ends;
    }
    EXPECT_EQ(ends, static_cast<std::size_t>(count));
    EXPECT_NE(run.out.find("\"done\":300,"), std::string::npos) << run.out.substr(run.out.rfind('{'));
    std::ifstream lines(report);
    std::size_t reported = 0;
    for (std::string line; std::getline(lines, line);) {
        reported += line.find(",done,100,") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(reported, static_cast<std::size_t>(count));
    EXPECT_EQ(testing::sqliteRows(db(), "SELECT count(*) AS n FROM uploads WHERE result = 'success'").at(0).at("n"),
              std::to_string(count));
}

}  // namespace
}  // namespace boardflash
