// The report on standard output: the file lines, the progress bar of "#"
// marks, the summary and the verdict, each flushed as soon as it is printed.
#pragma once

#include <ostream>

#include "transfer/events.h"

namespace boardflash {

// A sink that prints an upload's report to `out`, which must outlive it.
// Failures before the port is opened end the report where it stands.
Sink consoleReport(std::ostream& out);

}  // namespace boardflash
