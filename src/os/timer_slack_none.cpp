#include "os/posix_wait.h"

namespace boardflash {

// Systems without a timer slack setting wake sleepers as they do.
void tightenTimerSlack() {}

}  // namespace boardflash
