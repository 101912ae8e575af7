// What the program says about itself: its help, the usage shown with a
// rejected command line, and its version.
#pragma once

#include <string>

namespace boardflash {

// The usage lines, as the help begins and as a rejected command line shows them.
extern const char* const usageText;

// The whole help: usage, what an upload needs, options, port names, an
// example and the exit statuses.
std::string helpText();

// "boardflash X.Y.Z".
std::string versionText();
// "X.Y.Z".
std::string versionNumber();

}  // namespace boardflash
