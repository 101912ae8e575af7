// A run of many boards reads each image once for its fingerprint, however
// many boards take it and however many attempts they make; a file that
// changed since (written, replaced, renamed over) is read again. Each upload
// still hashes the bytes it sends and compares them with this fingerprint,
// so a change the file's stamp cannot show still fails as image_changed.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "os/file.h"
#include "transfer/download.h"

namespace boardflash {

// Remembers what `read` gave for each path, beside the file's stamp before
// and after the reading; an answer is given again while the stamp is the same
// and the size asked too. Nothing is remembered of an image that could not be
// stamped or read whole, or that changed while it was read. Safe from any
// thread: boards of one image wait while its first reader reads, which hears
// cancellation between pieces.
Fingerprint onceEach(Fingerprint read,
                     std::function<std::optional<FileStamp>(const std::string& path)> stamp = fileStamp);

}  // namespace boardflash
