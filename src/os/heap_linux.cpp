#include <malloc.h>

#include "os/heap.h"

namespace boardflash {

void shareHeapArenas() {
    // The main arena and one more: the boards' threads allocate little, a
    // few times per frame, so sharing costs them nothing measurable.
    mallopt(M_ARENA_MAX, 2);
}

}  // namespace boardflash
