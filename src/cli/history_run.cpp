#include "cli/history_run.h"

#include <iostream>

#include "cli/help.h"
#include "os/host.h"
#include "report/diagnostics.h"

namespace boardflash {

std::unique_ptr<History> openHistory(const HistoryOptions& options, const JsonStream* json) {
    if (!options.dest) {
        return nullptr;
    }
    try {
        HistorySettings settings{options.station ? *options.station : hostName(), options.operatorName,
                                 options.label, versionNumber()};
        return std::make_unique<History>(openStore(*options.dest), std::move(settings));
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

bool historyWritten(const History* history) {
    if (history == nullptr) {
        return true;
    }
    const std::vector<std::string> failures = history->failures();
    for (const std::string& failure : failures) {
        std::cerr << errorLine("history " + failure);
    }
    return failures.empty();
}

}  // namespace boardflash
