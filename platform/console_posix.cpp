#include "platform/console.h"

namespace boardflash {

std::vector<std::string> commandLine(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void prepareConsole() {}

}  // namespace boardflash
