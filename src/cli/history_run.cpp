#include "cli/history_run.h"

#include <iostream>

#include "cli/help.h"
#include "os/host.h"
#include "report/diagnostics.h"

namespace boardflash {

namespace {

[[noreturn]] void refused(const HistoryError& error, const JsonStream* json) {
    const std::string message = "history " + std::string(error.what());
    std::cout.flush();
    std::cerr << errorLine(message);
    if (json != nullptr) {
        json->write("end", runEndFields("history_error", message));
    }
    throw HistoryRefused{};
}

Text givenText(const std::optional<std::string>& text) {
    return text && !text->empty() ? Text(*text) : Text();
}

}  // namespace

std::unique_ptr<History> openHistory(const HistoryOptions& options, const JsonStream* json) {
    if (!options.dest) {
        return nullptr;
    }
    try {
        HistorySettings settings{options.station && !options.station->empty() ? *options.station : hostName(),
                                 givenText(options.operatorName), givenText(options.label), versionNumber()};
        return std::make_unique<History>(openStore(*options.dest), std::move(settings));
    } catch (const HistoryError& error) {
        refused(error, json);
    }
}

std::optional<RunCheckRow> historyCheck(const HistoryOptions& options, bool thorough) {
    if (!options.dest) {
        return std::nullopt;
    }
    try {
        return RunCheckRow{"history", openStore(*options.dest, OpenSettings{false, thorough, true})->name(), {}};
    } catch (const HistoryError& error) {
        return RunCheckRow{"history", error.store, error.cause};
    }
}

bool initHistory(const std::string& dest, const JsonStream* json) {
    try {
        const std::unique_ptr<Store> store = openStore(dest, OpenSettings{true, false, false});
        const std::string line = "the record " + store->name() + " is ready: its schema is version " +
                                 std::to_string(schemaVersion);
        if (json != nullptr) {
            json->write("end", Json{{"result", "success"}, {"bytes", 0}, {"seconds", 0.0}, {"image_sha256", nullptr}});
            std::cerr << "boardflash: " << line << '\n';
        } else {
            std::cout << "boardflash: " << line << '\n';
        }
        return true;
    } catch (const HistoryError& error) {
        refused(error, json);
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
