/*
 * Passes the command line to boardflash::_main, which ends the process itself.
 */
#include "cli/run.h"

int main(int argc, char** argv) {
    boardflash::_main(argc, argv);
}
