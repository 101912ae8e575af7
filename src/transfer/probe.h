// Whether a board's loader sits behind a port that stays (a fixture's adapter,
// a remote port): one identify frame and the answer of one read window.
#pragma once

#include <string>

#include "transfer/download.h"

namespace boardflash {

// The identify frame every upload begins with.
Bytes identifyFrame();

// Opens the port, sends the identify frame and closes it again. True when a
// loader answered: the board's name, or the loader's refusal "NO\r\n" (a board
// that runs its image does not answer the loader, and another board's name is
// a loader too). A port that cannot be opened has no board behind it.
// Throws Interrupted once the context's cancellation is requested.
bool loaderAnswers(const UploadContext& context, const Text& port, const Text& baud, const std::string& boardName);

}  // namespace boardflash
