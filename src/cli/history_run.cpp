#include "cli/history_run.h"

#include <iostream>

#include "cli/help.h"
#include "os/host.h"
#include "report/diagnostics.h"
#include "transfer/failure.h"

namespace boardflash {

std::unique_ptr<History> openHistory(const HistoryOptions& options, const JsonStream* json) {
    if (!options.dest) {
        return nullptr;
    }
    try {
        HistorySettings settings{options.station ? *options.station : hostName(), options.operatorName,
                                 options.label, versionNumber()};
        return std::make_unique<History>(openStore(*options.dest, interruptCancel()), std::move(settings));
    } catch (const Interrupted& interrupted) {
        // Ctrl-C while the store was being opened: the run ends as any interrupted run does.
        std::cout.flush();
        std::cerr << errorLine("history: " + std::string(interrupted.what()) + " while opening the record");
        if (json != nullptr) {
            json->write("end", failedEndFields(failureOf(std::current_exception())));
        }
        throw HistoryRefused{};
    } catch (const HistoryError& error) {
        const std::string message = "history " + std::string(error.what());
        std::cout.flush();
        std::cerr << errorLine(message);
        if (json != nullptr) {
            json->write("end", runEndFields("history_error", message));
        }
        throw HistoryRefused{};
    }
}

std::vector<PortInfo> knownPorts() {
    try {
        return presentPorts();
    } catch (const std::exception&) {
        return {};  // no port list on this system: the adapters stay unknown
    }
}

bool finishHistory(History* history, const JsonStream* json) {
    if (history == nullptr) {
        return true;
    }
    const HistoryOutcome outcome = history->finish(interruptCancel());
    std::cout.flush();
    for (const std::string& failure : outcome.failures) {
        std::cerr << errorLine("history " + failure);
    }
    if (outcome.kept > 0) {
        const std::string message = "history " + history->store().name() + ": " + std::to_string(outcome.kept) +
                                    (outcome.kept == 1 ? " row" : " rows") + " not written, kept in " +
                                    outcome.journal + ": the next run into this record writes them first";
        std::cerr << errorLine(message);
        if (json != nullptr) {
            json->write("history", Json{{"code", "history_error"},
                                        {"message", message},
                                        {"rows", outcome.kept},
                                        {"kept_in", outcome.journal}});
        }
    }
    return outcome.failures.empty() && outcome.kept == 0;
}

}  // namespace boardflash
