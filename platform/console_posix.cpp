#include "platform/console.h"

#include <signal.h>

namespace boardflash {

std::vector<std::string> commandLine(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

// A reader that goes away (an IDE closing its pipe) must not kill the upload
// midway with SIGPIPE: the upload goes on and the exit status stays 0 or 1.
void prepareConsole() {
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace boardflash
