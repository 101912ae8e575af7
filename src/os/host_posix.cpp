#include "os/host.h"

#include <unistd.h>


namespace boardflash {

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

}  // namespace boardflash
