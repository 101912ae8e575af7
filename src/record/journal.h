// The run's journal in the store's spool folder: an append-only file, each
// line on the disk before the call returns. It notes every attempt when it
// starts, every row written, and every row that could not be written, whole.
// A run that ended with every row written removes its file; what a file
// still holds afterwards (rows kept, attempts that never ended because the
// program was killed) is what the next run into the same store writes first.
// No password is ever in it: rows hold none.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "os/locked_file.h"
#include "record/row.h"

namespace boardflash {

class Journal {
public:
    // Creates this run's file in `folder`, making the folder when missing
    // (`shared`: as the umask says, else private). Throws std::runtime_error.
    Journal(const std::string& folder, const std::string& run, bool shared);
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    // Removes the file when every attempt it noted was written; else leaves it for the next run.
    ~Journal();

    // Safe from several threads. Each throws std::runtime_error when the line could not be written.
    void started(const UploadRow& row);
    void kept(const UploadRow& row);
    void written(const std::string& attemptId);

    const std::string& path() const { return file_.path(); }

private:
    void add(const std::string& line);
    std::mutex mutex_;
    LockedFile file_;
    std::set<std::string> open_;  // attempts noted and not written
};

// The rows that earlier runs into this store left in `folder`, whose
// programs have ended: each row kept, and an abandoned row for each attempt
// that never ended. The files they came from are removed once `keep` has
// taken every row of them (into this run's journal, say).
std::vector<UploadRow> takeLeftovers(const std::string& folder, Journal& keep);

}  // namespace boardflash
