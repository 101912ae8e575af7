#include "cli/run.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "cli/help.h"
#include "cli/history_run.h"
#include "cli/image_fetch.h"
#include "fetch/address.h"
#include "fetch/manifest.h"
#include "cli/station_run.h"
#include "cli/watch_run.h"
#include "cli/yield_run.h"
#include "opening/open_port.h"
#include "os/cancel.h"
#include "os/file.h"
#include "os/console.h"
#include "record/destination.h"
#include "report/banner.h"
#include "report/diagnostics.h"
#include "report/json_events.h"
#include "serve/address.h"
#include "transfer/console_report.h"
#include "transfer/except_flag.h"

namespace boardflash {

namespace {

struct Options {
    std::vector<std::string> ports;  // more than one: many boards at once
    Text plan;
    int retries = 0;
    bool retry = false;  // --retry given, 0 included
    std::size_t jobs = 0;  // --jobs; 0, every board at once
    Text report;
    Text baud;
    Text board;
    Text url;
    bool version = false;
    bool verbose = false;
    bool trace = false;
    bool listPorts = false;
    bool json = false;
    bool check = false;
    bool initHistory = false;
    bool yield = false;
    Text since;
    Text until;
    Text by;
    HistoryOptions history;
    ImageOptions image;
    bool watch = false;
    std::vector<std::string> slots;  // --slots, each time it was given
    std::optional<double> settle;
    int maxBoards = 0;
    Text before;
    std::optional<double> beforeTimeout;
    bool skipFlashed = false;
    std::optional<ServeAddress> serve;  // --serve [ADDR:]PORT
};

// The help text lives in cli/help.cpp; the parser's own help lines are unused.
void addOption(CLI::App& app, const char* name, const char* type, Text& value) {
    app.add_option_function<std::string>(name, [&value](const std::string& given) { value = given; })
        ->type_name(type);
}

// A flag given twice is rejected like a value option given twice, rather than
// counted or taken once.
void addFlag(CLI::App& app, const char* names, bool& value) {
    app.add_flag(names, value)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::ExtrasError unexpected(const std::vector<std::string>& extras) {
    std::string message = extras.size() == 1 ? "The following argument was not expected:"
                                             : "The following arguments were not expected:";
    for (const std::string& extra : extras) {
        message += ' ' + extra;
    }
    return CLI::ExtrasError(message, CLI::ExitCodes::ExtrasError);
}

// The options that take a value. Given as "--port=" the parser would take
// the next argument for a value of its own and then name it as unexpected:
// an empty value is refused by name instead.
constexpr const char* valueOptions[] = {"--port", "--baud",    "--board",    "--url",      "--plan",   "--retry",
                                        "--report", "--jobs", "--history", "--station", "--operator", "--label",
                                        "--sha256", "--manifest", "--cacert", "--header-file",
                                        "--slots", "--settle", "--max-boards", "--before", "--before-timeout",
                                        "--serve", "--since", "--until", "--by"};

// The record's options, whose value the parser would take even when it is
// the next option: "--history --json" would make a file named --json.
constexpr const char* recordOptions[] = {"--history", "--station", "--operator", "--label"};

void refuseEmptyValues(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        for (const char* option : valueOptions) {
            if (args[i] == std::string(option) + "=") {
                throw CLI::ArgumentMismatch(args[i] + " has no value: give one after the = (" + option + "=VALUE)");
            }
        }
        for (const char* option : recordOptions) {
            if (args[i] != option || i + 1 >= args.size()) {
                continue;
            }
            if (args[i + 1].starts_with("--")) {
                throw CLI::ArgumentMismatch(args[i] + " has no value: " + args[i + 1] +
                                            " is an option (give the value after " + option + ")");
            }
            if (args[i + 1].empty() && args[i] == std::string("--history")) {
                throw CLI::ArgumentMismatch(args[i] +
                                            " has no value: give a SQLite file or a postgresql:// URL after it");
            }
        }
    }
}

// --version and --list-ports answer alone (--json and -v aside): with an
// upload's options they would drop them unseen.
void refuseUploadOptions(const CLI::App& app, const Options& options) {
    if (!options.version && !options.listPorts) {
        return;
    }
    const char* alone = options.version ? "--version" : "--list-ports";
    for (const char* other : {"--version", "--list-ports", "--port", "--baud", "--board", "--url", "--plan",
                              "--retry", "--report", "--trace", "--history", "--station", "--operator", "--label",
                              "--init-history", "--sha256", "--manifest", "--offline", "--cacert",
                              "--header-file", "--serve", "--yield", "--since", "--until", "--by", "--watch",
                              "--slots"}) {
        if (other != std::string(alone) && app.count(other) > 0) {
            throw CLI::ExcludesError(std::string(alone) + " answers on its own: " + other + " does not go with it",
                                     CLI::ExitCodes::ExcludesError);
        }
    }
}

// --init-history makes the record's schema and ends: an upload's options
// would go unseen beside it.
void refuseBesideInit(const CLI::App& app, const Options& options) {
    if (!options.initHistory) {
        return;
    }
    if (!options.history.dest) {
        throw CLI::RequiresError("--init-history makes the schema of the record --history DEST names: give it",
                                 CLI::ExitCodes::RequiresError);
    }
    for (const char* other : {"--port", "--baud", "--board", "--url", "--plan", "--retry", "--report", "--trace",
                              "--check", "--jobs", "--station", "--operator", "--label", "--sha256", "--manifest",
                              "--offline", "--cacert", "--header-file", "--watch", "--slots", "--settle",
                              "--max-boards", "--before", "--before-timeout", "--skip-flashed", "--serve"}) {
        if (app.count(other) > 0) {
            throw CLI::ExcludesError(std::string("--init-history answers on its own: ") + other +
                                         " does not go with it",
                                     CLI::ExitCodes::ExcludesError);
        }
    }
}

// --yield reads the record and ends: it needs --history, takes its window,
// grouping, --json and --report, and nothing of an upload. --since, --until
// and --by go with it alone.
void refuseBesideYield(const CLI::App& app, const Options& options) {
    if (!options.yield) {
        for (const char* own : {"--since", "--until", "--by"}) {
            if (app.count(own) > 0) {
                throw CLI::RequiresError(std::string(own) + " chooses what --yield counts: give it with --yield",
                                         CLI::ExitCodes::RequiresError);
            }
        }
        return;
    }
    if (!options.history.dest) {
        throw CLI::RequiresError("--yield counts the record --history DEST names: give it",
                                 CLI::ExitCodes::RequiresError);
    }
    for (const char* other : {"--port", "--baud", "--board", "--url", "--plan", "--retry", "--trace", "--check",
                              "--jobs", "--station", "--operator", "--label", "--init-history", "--serve", "--sha256",
                              "--manifest", "--offline", "--cacert", "--header-file"}) {
        if (app.count(other) > 0) {
            throw CLI::ExcludesError(std::string("--yield reads the record and flashes nothing: ") + other +
                                         " does not go with it",
                                     CLI::ExitCodes::ExcludesError);
        }
    }
}

// Help and rejected command lines are printed by the parser and then travel
// on as failures, so that both end with status 1. With --json, standard
// output carries JSON alone: the parser's text, the help included, goes to
// standard error.
Options parse(const std::vector<std::string>& args, bool json) {
    Options options;
    CLI::App app{"", "boardflash"};
    // Each --port takes one value; given again, it names another board.
    app.add_option("--port", options.ports)->type_name("PORT")->allow_extra_args(false);
    addOption(app, "--baud", "BAUD", options.baud);
    addOption(app, "--board", "NAME", options.board);
    addOption(app, "--url", "IMAGE", options.url);
    addOption(app, "--plan", "FILE", options.plan);
    app.add_option_function<int>("--retry", [&options](int given) {
           options.retries = given;
           options.retry = true;
       })->type_name("N")->check(CLI::Range(0, 100));
    addOption(app, "--report", "FILE", options.report);
    app.add_option_function<std::size_t>("--jobs", [&options](std::size_t given) { options.jobs = given; })
        ->type_name("N")
        ->check(CLI::Range(std::size_t{1}, std::size_t{100000}));
    addOption(app, "--history", "DEST", options.history.dest);
    addOption(app, "--station", "NAME", options.history.station);
    addOption(app, "--operator", "NAME", options.history.operatorName);
    addOption(app, "--label", "TEXT", options.history.label);
    app.add_option_function<std::string>("--sha256", [&options](const std::string& given) {
           const std::optional<std::string> digest = digestHex(given);
           if (!digest) {
               throw CLI::ValidationError("--sha256", "\"" + given + "\" is not a SHA-256: give 64 hex digits");
           }
           options.image.sha256 = digest;
       })->type_name("HEX");
    addOption(app, "--manifest", "FILE|URL", options.image.manifest);
    addOption(app, "--cacert", "FILE", options.image.caFile);
    addOption(app, "--header-file", "FILE", options.image.headerFile);
    addFlag(app, "--offline", options.image.offline);
    addOption(app, "--since", "TIME", options.since);
    addOption(app, "--until", "TIME", options.until);
    addOption(app, "--by", "GROUP", options.by);
    app.add_option_function<std::string>("--serve", [&options](const std::string& given) {
           try {
               options.serve = parseServeAddress(given);
           } catch (const std::invalid_argument& error) {
               throw CLI::ValidationError(error.what());
           }
       })->type_name("[ADDR:]PORT");
    addFlag(app, "--version", options.version);
    app.formatter_fn([](const CLI::App*, const std::string&, CLI::AppFormatMode) { return helpText(); });
    addFlag(app, "-v,--verbose", options.verbose);
    addFlag(app, "--trace", options.trace);
    addFlag(app, "--list-ports", options.listPorts);
    addFlag(app, "--json", options.json);
    addFlag(app, "--check", options.check);
    addFlag(app, "--watch", options.watch);
    app.add_option("--slots", options.slots)->type_name("PATTERN")->allow_extra_args(false);
    app.add_option_function<double>("--settle", [&options](double given) { options.settle = given; })
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, 600.0));
    app.add_option_function<int>("--max-boards", [&options](int given) { options.maxBoards = given; })
        ->type_name("N")
        ->check(CLI::Range(1, 1000000));
    addOption(app, "--before", "COMMAND", options.before);
    app.add_option_function<double>("--before-timeout", [&options](double given) { options.beforeTimeout = given; })
        ->type_name("SECONDS")
        ->check(CLI::Range(0.1, 3600.0));
    addFlag(app, "--skip-flashed", options.skipFlashed);
    addFlag(app, "--init-history", options.initHistory);
    addFlag(app, "--yield", options.yield);
    app.failure_message([](const CLI::App*, const CLI::Error& error) {
        return std::string(usageText) + errorLine(error.what());
    });
    // Left-over arguments are reported here rather than by the parser, which
    // would list them in reverse order.
    app.allow_extras();

    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    try {
        refuseEmptyValues(args);
        app.parse(static_cast<int>(argv.size()), argv.data());
        if (const std::vector<std::string> extras = app.remaining(); !extras.empty()) {
            throw unexpected(extras);
        }
        refuseUploadOptions(app, options);
        if (options.image.sha256 && options.plan) {
            throw CLI::ExcludesError("--sha256 goes with --url: a plan gives each image's digest in a sha256 column",
                                     CLI::ExitCodes::ExcludesError);
        }
        refuseBesideInit(app, options);
        refuseBesideYield(app, options);
    } catch (const CLI::ParseError& error) {
        std::cout.flush();
        if (json) {
            app.exit(error, std::cerr, std::cerr);
        } else {
            app.exit(error);
        }
        throw;
    }
    return options;
}

// Many boards, a plan or a pattern, or the options that only a run of many
// boards has: one --port given once, and nothing new, keeps the one upload.
bool manyBoards(const Options& options) {
    return namesManyBoards({options.ports, options.plan, {}, {}, {}, {}, false}) || options.retry || options.report ||
           options.check || options.jobs > 0 || options.serve;
}

// The options that only --watch has, the first one given without it; and
// what --watch does not go with.
std::string watchMisuse(const Options& options) {
    if (!options.watch) {
        for (const auto& [given, name] : {std::pair{!options.slots.empty(), "--slots"},
                                          {options.settle.has_value(), "--settle"},
                                          {options.maxBoards > 0, "--max-boards"},
                                          {options.before.has_value(), "--before"},
                                          {options.beforeTimeout.has_value(), "--before-timeout"},
                                          {options.skipFlashed, "--skip-flashed"}}) {
            if (given) {
                return std::string(name) + " belongs to a station: give it with --watch";
            }
        }
        return {};
    }
    for (const auto& [given, name] : {std::pair{options.plan.has_value(), "--plan"},
                                      {options.report.has_value(), "--report"},
                                      {options.check, "--check"},
                                      {options.jobs > 0, "--jobs"},
                                      {options.trace, "--trace"},
                                      {options.history.label.has_value(), "--label"},
                                      {options.serve.has_value(), "--serve"},
                                      // The station reads its image from a file; it fetches nothing.
                                      {options.image.sha256.has_value(), "--sha256"},
                                      {options.image.manifest.has_value(), "--manifest"},
                                      {options.image.offline, "--offline"},
                                      {options.image.caFile.has_value(), "--cacert"},
                                      {options.image.headerFile.has_value(), "--header-file"}}) {
        if (given) {
            return std::string("--watch does not go with ") + name;
        }
    }
    if (options.slots.empty() == options.ports.empty()) {
        return "--watch needs its slots: --slots PATTERN for hot-plug slots or --port PORT for fixed ones, not both";
    }
    if (!options.board || !options.url || !options.baud) {
        return "--watch needs --board, --url and --baud";
    }
    if (isWebAddress(*options.url)) {
        return "--watch takes its image from a file: give --url a path, not a web address";
    }
    if (options.beforeTimeout && !options.before) {
        return "--before-timeout goes with --before";
    }
    return {};
}

// The first of --station, --operator and --label given without --history.
const char* recordOptionAlone(const HistoryOptions& history) {
    if (history.dest) {
        return nullptr;
    }
    return history.station ? "--station" : history.operatorName ? "--operator" : history.label ? "--label" : nullptr;
}

// Whether the one upload gets as far as its port: without a board name, an
// image that can be sized or a speed that is a number it stops before, a
// usage error that writes no row (as a run of many boards refuses it).
// An image at a web address (or in a manifest) counts: a fetch that fails is
// an attempt that failed, and has its row.
bool reachesPort(const Options& options) {
    if (options.ports.empty() || !options.board || (!options.url && !options.image.manifest)) {
        return false;
    }
    try {
        parseBaud(options.baud);
        if (options.url && !isWebAddress(*options.url)) {
            fileSize(*options.url);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The end of a run that the parser stopped, as the --json stream tells it.
std::string usageMessage(const CLI::ParseError& error) {
    if (dynamic_cast<const CLI::CallForHelp*>(&error) != nullptr) {
        return "help asked for (--help); the help went to standard error";
    }
    return error.what();
}

}  // namespace

int main(const std::vector<std::string>& args) {
    const auto started = std::chrono::steady_clock::now();
    guardStandardStreams();
    const JsonStream stream(std::cout, [started] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    });
    // Looked for before parsing, so that a command line the parser rejects
    // still ends the stream with its one end object.
    bool json = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--json") != args.end();
    bool verbose = false;
    bool watching = false;  // a station stops by Ctrl-C: its status is its boards'
    // Nothing given at all: the usage lines show what to give; the run goes on
    // as before (banner, status 1), so standard output stays the same.
    if (args.size() <= 1) {
        std::cerr << usageText;
        std::cerr.flush();
    }
    try {
        installInterruptHandler();
        prepareConsole();
        const Options options = parse(args, json);
        json = options.json;
        if (options.version && json) {
            stream.write("version", Json{{"version", versionNumber()}});
        } else if (options.version) {
            std::cout << versionText() << '\n';
        } else if (options.listPorts) {
            try {
                const std::vector<PortInfo> ports = presentPorts();
                if (json) {
                    for (const PortInfo& port : ports) {
                        stream.write("port", portFields(port));
                    }
                } else {
                    printPorts(std::cout, ports);
                }
            } catch (const PortError& error) {
                // No list is not an empty list: a script must not read it as "no ports".
                std::cerr << errorLine(error.what());
                exceptFlag = 1;
                if (json) {
                    stream.write("end", failedEndFields(failureOf(std::current_exception())));
                }
            }
        } else if (options.serve && options.history.dest && options.ports.empty() && !options.plan &&
                   !options.check && !options.trace && !options.initHistory) {
            // The record's page alone: no boards, the yield of the record for as long as it is watched.
            if (serveRecordPage(*options.history.dest, *options.serve, [&stream] { return stream.now(); }) != 0) {
                exceptFlag = 1;
            }
        } else if (options.yield) {
            if (runYield(YieldOptions{*options.history.dest, options.since, options.until, options.by, options.report},
                         json ? &stream : nullptr) != 0) {
                exceptFlag = 1;
            }
        } else if (options.initHistory) {
            if (!initHistory(*options.history.dest, json ? &stream : nullptr)) {
                exceptFlag = 1;
            }
        } else if (const char* lone = recordOptionAlone(options.history)) {
            const std::string message = std::string(lone) + " goes into the record: give it with --history";
            std::cerr << "boardflash: error: " << message << '\n';
            if (json) {
                stream.write("end", usageEndFields(message));
            }
            exceptFlag = 1;
        } else if (const std::string misuse = watchMisuse(options); !misuse.empty()) {
            std::cerr << errorLine(misuse);
            if (json) {
                stream.write("end", usageEndFields(misuse));
            }
            exceptFlag = 1;
        } else if (options.watch) {
            WatchRun run;
            run.plan.patterns = options.slots;
            run.plan.fixedPorts = options.ports;
            run.plan.board = *options.board;
            run.plan.image = *options.url;
            run.plan.baud = *options.baud;
            run.plan.settle = options.settle.value_or(run.plan.settle);
            run.plan.maxBoards = options.maxBoards;
            run.plan.retries = options.retries;
            run.plan.before = options.before;
            run.plan.beforeTimeout = options.beforeTimeout.value_or(run.plan.beforeTimeout);
            run.plan.skipFlashed = options.skipFlashed;
            run.verbose = options.verbose;
            run.json = json ? &stream : nullptr;
            run.history = options.history;
            watching = true;
            if (runWatchMode(run) != 0) {
                exceptFlag = 1;
            }
        } else if (manyBoards(options)) {
            if (options.trace || (options.check && json) || (options.serve && options.check) ||
                (options.serve && options.ports.empty() && !options.plan)) {
                const std::string message =
                    options.trace ? "--trace follows the frames of one upload: give it with one --port"
                    : options.serve && options.check
                        ? "--serve shows a run: give it without --check"
                    : options.serve ? "--serve shows a run: name the boards with --port or --plan"
                                    : "--check prints a table for people: give it without --json";
                std::cerr << errorLine(message);
                if (json) {
                    stream.write("end", usageEndFields(message));
                }
                exceptFlag = 1;
            } else if (runManyBoards(StationRun{{options.ports, options.plan, options.board, options.url, options.baud,
                                                 options.image.sha256, options.image.manifest.has_value()},
                                                options.retries, options.report, options.verbose,
                                                json ? &stream : nullptr, options.check, options.jobs, options.history,
                                                options.image,
                                                LiveOptions{options.serve, [&stream] { return stream.now(); },
                                                            options.serve && options.history.dest
                                                                ? yieldSource(*options.history.dest)
                                                                : YieldSource()}}) != 0) {
                exceptFlag = 1;
            }
        } else {
            verbose = options.verbose || options.trace;
            const Text port = options.ports.empty() ? Text() : Text(options.ports.front());
            // Opened before the banner: a record that cannot be used ends the run before anything else.
            const std::unique_ptr<History> history =
                reachesPort(options) ? openHistory(options.history, json ? &stream : nullptr) : nullptr;
            Sink sink;
            if (json) {
                sink = jsonEvents(stream);
            } else {
                printBanner(std::cout, port, options.baud, options.board);
                sink = consoleReport(std::cout);
            }
            // Fetched and proven once the banner is out, before the port opens.
            ReadyImage image{options.url.value_or(""), std::nullopt, std::nullopt, nullptr};
            std::optional<Failure> fetchFailure;
            if (imageNeedsSource(options.image, options.url)) {
                try {
                    image = boardImage(options.image, options.url, options.board,
                                       runFetchSettings(options.image, json ? &stream : nullptr, std::cerr));
                } catch (...) {
                    fetchFailure = failureOf(std::current_exception());
                }
            }
            const Text url = image.path.empty() ? options.url : Text(image.path);
            const Text shown = image.source ? image.source : options.url;
            if (history) {
                sink = bothSinks(std::move(sink), history->attemptSink(AttemptFacts{
                                                      1, port, std::nullopt, port ? adapterOf(knownPorts(), *port) : Text(), options.board,
                                                      fetchFailure && !fetchFailure->imageSource.empty() ? fetchFailure->imageSource : shown,
                                                      {}, {}}));
            }
            UploadContext context = systemContext(interruptCancel(), std::move(sink));
            if (verbose) {
                context = verboseContext(std::move(context), std::cerr, options.trace);
            }
            if (fetchFailure) {
                // Told as an upload that ended before its port opened: the record, -v and --json all hear it.
                context.sink(End{false, 0, 0, 0, 0, fetchFailure, false, std::nullopt, "", fetchFailure->imageSource});
                exceptFlag = 1;
            } else if (!upload(UploadRequest{url, port, options.baud, options.board, image.source, image.sha256},
                               context).success) {
                exceptFlag = 1;
            }
            if (!finishHistory(history.get(), json ? &stream : nullptr)) {
                exceptFlag = 1;
            }
        }
    } catch (const HistoryRefused&) {
        exceptFlag = 1;  // said where the record was opened
    } catch (const CLI::ParseError& error) {
        exceptFlag = 1;  // the parser has said what was wrong
        if (json) {
            stream.write("end", usageEndFields(usageMessage(error)));
        }
    } catch (...) {
        exceptFlag = 1;
        try {
            if (verbose) {
                std::cout.flush();
                reportEarlyFailure(std::current_exception(), std::cerr);
            }
            if (json && !stream.ended()) {
                stream.write("end", failedEndFields(failureOf(std::current_exception())));
            }
        } catch (...) {
            // Out of memory for the words too: the status still says it failed.
        }
    }
    // Ctrl-C pressed where nothing waited (while the report was printed, say)
    // still ends the run as interrupted.
    if (cancelRequested(interruptCancel()) && !watching) {
        exceptFlag = 1;
    }
    std::cout.flush();
    return exceptFlag == 1 ? 1 : 0;
}

void _main(int argc, char** argv) {
    const std::vector<std::string> args = commandLine(argc, argv);
    // The copy is all the program reads from here on; what the system shows
    // of the command line loses the record's password at once.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const bool joined = args[i].starts_with("--history=");
        if (joined || args[i - 1] == "--history") {
            const std::size_t from = joined ? std::string("--history=").size() : 0;
            std::vector<Span> spans = secretSpans(args[i].substr(from));
            for (Span& span : spans) {
                span = {span.first + from, span.second + from};
            }
            hideInCommandLine(argc, argv, args[i], spans);
        }
    }
    std::exit(main(args));
}

}  // namespace boardflash
