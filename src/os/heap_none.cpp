#include "os/heap.h"

namespace boardflash {

void shareHeapArenas() {}

}  // namespace boardflash
