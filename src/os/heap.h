// The heap of a program with many threads.
#pragma once

namespace boardflash {

// Lets threads share a few heap arenas rather than take one each. Every
// arena reserves 64 MiB of address space on Linux: with hundreds of boards
// at once, an address-space limit (ulimit -v) is spent on arenas before the
// threads' stacks and the record get theirs. Does nothing where the heap has
// no such arenas.
void shareHeapArenas();

}  // namespace boardflash
