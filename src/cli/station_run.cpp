#include "cli/station_run.h"

#include <iostream>
#include <memory>
#include <sstream>

#include "report/diagnostics.h"
#include "report/failure_code.h"
#include "os/cancel.h"
#include "os/console.h"
#include "report/plain_view.h"
#include "station/runner.h"
#include "report/summary.h"
#include "report/terminal_view.h"

namespace boardflash {

namespace {

const std::string errorPrefix = "boardflash: error: ";

// The -v line without its prefix and line end: the cause as the table shows it.
std::string describe(const Failure& failure) {
    std::string line = renderFailure(failure, {});
    if (line.starts_with(errorPrefix)) {
        line.erase(0, errorPrefix.size());
    }
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

// The code of the --json stream, so that a report and a stream say alike.
std::string codeOf(const BoardResult& result) {
    return result.success || !result.failure ? std::string() : std::string(failureCode(*result.failure));
}

// Every board's events as objects that name its port; a new sink for every
// attempt, each touched only on its board's thread.
View jsonView(const JsonStream& stream, const std::vector<PlannedBoard>& boards) {
    struct Attempt {
        int number = 0;
        Sink sink;
    };
    auto attempts = std::make_shared<std::vector<Attempt>>(boards.size());
    return View{[&stream, boards, attempts](std::size_t index, int attempt, const Event& event) {
                    Attempt& current = (*attempts)[index];
                    if (current.number != attempt) {
                        current = Attempt{attempt, jsonEvents(stream, boards[index].port)};
                    }
                    current.sink(event);
                },
                [] {}};
}

// Each board's -v lines after the table, with its port after "boardflash: ".
void tellCauses(const std::vector<PlannedBoard>& boards, const std::vector<BoardResult>& results, std::ostream& err) {
    for (std::size_t i = 0; i < boards.size(); ++i) {
        if (results[i].success || !results[i].failure) {
            continue;
        }
        std::istringstream lines(renderFailure(*results[i].failure, failureHints(*results[i].failure)));
        for (std::string line; std::getline(lines, line);) {
            err << "boardflash: " << boards[i].port << ": " << line.substr(std::string("boardflash: ").size())
                << '\n';
        }
    }
}

}  // namespace

int runManyBoards(const StationRun& run) {
    std::vector<PlannedBoard> boards;
    try {
        boards = stationBoards(run.boards, presentPorts);
    } catch (const PlanError& error) {
        std::cout.flush();
        const bool inPlan = run.boards.plan && error.line > 0;
        const std::string message = (inPlan ? *run.boards.plan + ": " : "") + error.what();
        std::cerr << errorPrefix << message << '\n';
        if (run.json != nullptr) {
            run.json->write("end", usageEndFields(message));
        }
        return 1;
    }
    std::unique_ptr<History> history;
    try {
        history = openHistory(run.history, run.json);
    } catch (const HistoryRefused&) {
        return 1;
    }
    const View view = run.json != nullptr ? jsonView(*run.json, boards)
                      : outputIsTerminal() ? terminalView(std::cout, boards, describe, terminalColumns())
                                           : plainView(std::cout, boards, describe);
    const Cancel& cancel = interruptCancel();
    const StationContext context{
        [&cancel](std::size_t, Sink sink) { return systemContext(cancel, std::move(sink)); },
        cancel,
        run.retries,
        run.boards.baud,
    };
    BoardSink sink = view.sink;
    if (history) {
        const std::vector<PortInfo> present = knownPorts();
        std::vector<Text> adapters;
        for (const PlannedBoard& board : boards) {
            adapters.push_back(adapterOf(present, board.port));
        }
        sink = historyBoardSink(*history, boards, adapters, std::move(sink));
    }
    const std::vector<BoardResult> results = runStation(boards, context, sink);
    view.finish();
    int done = 0;
    for (const BoardResult& result : results) {
        done += result.success ? 1 : 0;
    }
    if (run.json != nullptr) {
        const int count = static_cast<int>(results.size());
        run.json->write("summary", Json{{"boards", count}, {"done", done}, {"failed", count - done}});
    } else {
        std::cout << '\n' << summaryTable(boards, results, describe) << closingLine(results);
        std::cout.flush();
    }
    int status = done == static_cast<int>(results.size()) ? 0 : 1;
    if (!historyWritten(history.get())) {
        status = 1;
    }
    if (run.verbose) {
        tellCauses(boards, results, std::cerr);
    }
    if (run.report) {
        try {
            writeReportFile(*run.report, reportCsv(boards, results, describe, codeOf));
        } catch (const std::exception& error) {
            std::cerr << errorPrefix << error.what() << '\n';
            status = 1;
        }
    }
    return status;
}

}  // namespace boardflash
