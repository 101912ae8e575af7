#include "transfer/console_report.h"

#include <cstdio>
#include <memory>

namespace boardflash {

namespace {

// Division first, in double precision: the progress marks depend on exactly
// this rounding.
double percentage(std::uint64_t templen, std::uint64_t fsize) {
    return static_cast<double>(templen) / static_cast<double>(fsize) * 100;
}

struct Report {
    std::ostream& out;
    std::string url;
    std::uint64_t fsize = 0;
    int count = 1;  // the next mark stands for 2 * count percent

    void operator()(const Begin& begin) {
        url = begin.image;
        fsize = begin.bytes;
        out << "Open Serial port: " << begin.port.value_or("None") << '\n'
            << "Get input file name: " << url << '\n'
            << "Get input file size: " << fsize << '\n';
        out.flush();
    }

    void operator()(const Opened&) {
        out << "Reading input file " << url << '\n'
            << "Writing flash (" << fsize << " bytes):\n\n"
            << "Writing | ";
        out.flush();
    }

    // At most one mark per data frame, and a flush after every one.
    void operator()(const Progress& progress) {
        if (percentage(progress.bytes, progress.total) >= 2 * count) {
            ++count;
            out << '#';
        }
        out.flush();
    }

    void operator()(const End& end) {
        if (!end.reportDue) {
            return;
        }
        // An empty image has nothing to divide by: it is all sent once the end frame is taken.
        const int percent =
            end.total == 0 ? (end.success ? 100 : 0) : static_cast<int>(percentage(end.bytes, end.total));
        char figures[64];
        std::snprintf(figures, sizeof figures, " | %d%% %.2fs\n", percent, end.seconds);
        out << figures << '\n'
            << "Wrote " << end.bytes << " bytes to flash!\n\n"
            << "Close input file " << url << "\n\n"
            << (end.success ? "Loading data done.  Thank you\n\n" : "Loading data fail.\n\n");
        out.flush();
    }

    void operator()(const Step&) {}
    void operator()(const Refused&) {}
};

}  // namespace

Sink consoleReport(std::ostream& out) {
    auto report = std::make_shared<Report>(Report{out, {}, 0, 1});
    return [report](const Event& event) { std::visit(*report, event); };
}

}  // namespace boardflash
