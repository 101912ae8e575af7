/*
 * Runs the single-board command. It installs the interrupt handler and console set-up, parses
 * --port, --baud, --board and --url with CLI11, prints the configuration banner and starts the
 * download. Any exception, including a parse error or a request for help, and any interrupt
 * request end the run with status 1. Both do this by setting exceptFlag, which main turns into its
 * return value.
 */
#include "cli/run.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/console.h"
#include "platform/interrupt.h"
#include "transfer/except_flag.h"

namespace boardflash {

namespace {

const char* const usageLine = "Usage: boardflash [-h] [--port PORT] [--baud BAUD] [--board BOARD] [--url URL]";

struct Options {
    Text port;
    Text baud;
    Text board;
    Text url;
};

// The option stays empty when not given, and the banner then prints None for it. value is bound by
// reference, so the Options object must outlive the parse.
void addOption(CLI::App& app, const char* name, const char* type, const char* help, Text& value) {
    app.add_option_function<std::string>(name, [&value](const std::string& given) { value = given; }, help)
        ->type_name(type);
}

// Help and rejected command lines are printed by the parser and then travel
// on as failures, so that both end with status 1.
Options parse(const std::vector<std::string>& args) {
    Options options;
    CLI::App app{"Writes a firmware image into a board over a serial port.", "boardflash"};
    addOption(app, "--port", "PORT", "serial port, as the system names it (/dev/ttyUSB0, COM5)", options.port);
    addOption(app, "--baud", "BAUD", "speed in baud, a positive decimal integer", options.baud);
    addOption(app, "--board", "BOARD", "board name; the board must echo exactly this name", options.board);
    addOption(app, "--url", "URL", "path of the image file", options.url);
    app.failure_message([](const CLI::App*, const CLI::Error& error) {
        return std::string(usageLine) + "\nboardflash: error: " + error.what() + "\n";
    });

    // CLI11 takes the first entry as the program's name, so args must begin with it.
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& error) {
        // Standard output is flushed before the parser prints the help or the error. The rethrow
        // lets main set status 1, even for help.
        std::cout.flush();
        app.exit(error);
        throw;
    }
    return options;
}

std::string bannerLine(const char* label, const Text& value) {
    char line[64];
    // Nine spaces, the label padded to 30 columns and a colon with its space fill 41 of the 64
    // bytes.
    std::snprintf(line, sizeof line, "         %-30s: ", label);
    return line + value.value_or("None");
}

}  // namespace

void printBanner(std::ostream& out, const Text& port, const Text& baud, const Text& board) {
    out << "Board programming configuration and parameters:\n"
        << bannerLine("Using Port", port) << '\n'
        << bannerLine("Using Programmer", std::string("arduino")) << '\n'
        << bannerLine("Overriding Baud Rate", baud) << '\n'
        << bannerLine("Chip", board) << "\n\n"
        << "Begin loading:\n";
    out.flush();
}

int main(const std::vector<std::string>& args) {
    try {
        installInterruptHandler();
        prepareConsole();
        const Options options = parse(args);
        printBanner(std::cout, options.port, options.baud, options.board);
        download(options.url, options.port, options.baud, options.board);
    } catch (...) {
        exceptFlag = 1;
    }
    // Ctrl-C pressed where nothing waited (while the report was printed, say)
    // still ends the run as interrupted.
    if (interruptRequested()) {
        exceptFlag = 1;
    }
    std::cout.flush();
    // Only the value 1 counts as failure; any other value of exceptFlag returns 0.
    return exceptFlag == 1 ? 1 : 0;
}

void _main(int argc, char** argv) {
    std::exit(main(commandLine(argc, argv)));
}

}  // namespace boardflash
