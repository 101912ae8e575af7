#include "cli/station_run.h"

#include <iostream>

#include "os/cancel.h"
#include "os/console.h"
#include "report/diagnostics.h"
#include "report/json_view.h"
#include "report/plain_view.h"
#include "report/summary.h"
#include "report/terminal_view.h"
#include "station/runner.h"

namespace boardflash {

int runManyBoards(const StationRun& run) {
    std::vector<PlannedBoard> boards;
    try {
        boards = stationBoards(run.boards, presentPorts);
    } catch (const PlanError& error) {
        std::cout.flush();
        const bool inPlan = run.boards.plan && error.line > 0;
        const std::string message = (inPlan ? *run.boards.plan + ": " : "") + error.what();
        std::cerr << errorLine(message);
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
                      : outputIsTerminal() ? terminalView(std::cout, boards, failureCause, terminalColumns())
                                           : plainView(std::cout, boards, failureCause);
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
        run.json->write("summary", summaryFields(results));
    } else {
        std::cout << '\n' << summaryTable(boards, results, failureCause) << closingLine(results);
        std::cout.flush();
    }
    int status = done == static_cast<int>(results.size()) ? 0 : 1;
    if (!historyWritten(history.get())) {
        status = 1;
    }
    if (run.verbose) {
        std::cerr << causeLines(boards, results);
    }
    if (run.report) {
        try {
            writeReportFile(*run.report, reportCsv(boards, results, failureCause, resultCode));
        } catch (const std::exception& error) {
            std::cerr << errorLine(error.what());
            status = 1;
        }
    }
    return status;
}

}  // namespace boardflash
