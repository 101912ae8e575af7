// The record into a SQLite file, end to end: the built program against
// virtual boards, each upload attempt a row; several programs into one file;
// every store that cannot be used refused before a frame goes out; Ctrl-C;
// a row that cannot be written.
#include <signal.h>

#include <regex>
#include <set>

#include "end_to_end.h"
#include "record/store.h"
#include "record_test_db.h"
#include "virtual_board.h"

namespace boardflash {
namespace {

using testing::DbRow;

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

void expectTimes(const DbRow& row) {
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    EXPECT_TRUE(std::regex_match(row.at("started"), iso)) << row.at("started");
    EXPECT_TRUE(std::regex_match(row.at("finished"), iso)) << row.at("finished");
    EXPECT_LE(row.at("started"), row.at("finished"));
}

TEST_F(Record, ASuccessAndAFailureEachGiveARowAndTheReportStaysTheSame) {
    const std::string url = image(10000);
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
    expectTimes(ok);

    const DbRow& bad = got[1];
    EXPECT_NE(bad.at("run"), ok.at("run"));
    EXPECT_EQ(bad.at("result"), "fail");
    EXPECT_EQ(bad.at("code"), "vanished");
    EXPECT_EQ(bad.at("bytes"), "4096");  // as the report counts them
    EXPECT_NE(bad.at("message").find("data frame 2 of 3"), std::string::npos) << bad.at("message");
    EXPECT_EQ(bad.at("operator"), "NULL");
    EXPECT_EQ(bad.at("label"), "NULL");
    EXPECT_FALSE(bad.at("station").empty());  // the host name
    expectTimes(bad);

    EXPECT_EQ(testing::sqliteRows(db(), "PRAGMA user_version").at(0).at("user_version"), std::to_string(schemaVersion));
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

    const Outcome run = testing::run({"--plan", plan.string(), "--baud", "115200", "--retry", "1", "--history", db(),
                                      "--operator", "bob"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<DbRow> got =
        testing::sqliteRows(db(), "SELECT * FROM uploads ORDER BY port, attempt");
    ASSERT_EQ(got.size(), 3u);
    std::set<std::string> runs;
    for (const DbRow& row : got) {
        runs.insert(row.at("run"));
        EXPECT_EQ(row.at("operator"), "bob");
        expectTimes(row);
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
    std::ofstream(dir / "plain-file") << "x";
    std::ofstream(dir / "corrupt.db") << std::string(8192, 'Z');
    const std::string newer = (dir / "newer.db").string();
    testing::sqliteRows(newer, "PRAGMA user_version=99");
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
        {newer, "its schema is version 99, newer than this program's (" + std::to_string(schemaVersion) + ")", {}},
        {(locked / "h.db").string(), "unable to open database file", asNobody},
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

// Another program holds the file's write lock past the busy timeout: the
// upload itself succeeds, the run does not.
TEST_F(Record, ARowThatCannotBeWrittenFailsTheRun) {
    const std::string url = image(6000);
    vboard::Script slow;
    vboard::VirtualBoard* board = nullptr;
    sqlite3* holder = nullptr;
    slow.onFrame = [&](const std::string& selector) {
        if (selector == "end") {
            sqlite3_open(db().c_str(), &holder);
            sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
        }
    };
    board = &add(slow);
    const Outcome run = testing::run(with(args(board->portPath(), "115200", "Board1", url), {"--history", db()}), 60);
    sqlite3_close(holder);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("Loading data done."), std::string::npos);
    EXPECT_NE(run.err.find("boardflash: error: history " + db() + ": the row was not written: database is locked"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace boardflash
