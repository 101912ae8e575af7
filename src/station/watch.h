// The station that runs all shift: boards come one after another into slots
// and each is flashed once as it arrives. Hot-plug slots are the places the
// system names as ports come and go (--slots); fixed slots are ports that
// stay, a fixture's adapter, where a board arrives when its loader answers a
// probe (--port). A slot flashes a board once, shows the verdict and re-arms
// only when the board has left, so that no board is flashed twice.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/cancel.h"
#include "os/command.h"
#include "serial/hotplug.h"
#include "station/slot.h"
#include "transfer/download.h"

namespace boardflash {

struct WatchPlan {
    std::vector<std::string> patterns;    // --slots: shell-style patterns over hot-plug slot names
    std::vector<std::string> fixedPorts;  // --port: fixed slots, each named by its port
    std::string board;
    std::string image;
    std::string baud;
    double settle = 0.5;  // seconds between a board's arrival and its upload
    int maxBoards = 0;    // stop once this many boards passed; 0: never
    int retries = 0;      // a failed board goes again in place, this many more times at most
    std::optional<std::string> before;  // run through the shell before each upload
    double beforeTimeout = 30;
    bool skipFlashed = false;
    double probeEvery = 0.5;  // fixed slots: seconds between probes
    FlapRule flap;
};

// Which board an upload attempt is about.
struct SlotUpload {
    std::string slot;
    std::string port;
    std::string usbSerial;  // the adapter's, for a hot-plug slot; empty when unknown
    int attempt = 1;
};

struct WatchContext {
    Cancel cancel;  // Ctrl-C and the like: the station stops, uploads under way end interrupted
    std::function<Hotplug()> openHotplug;  // asked once, when --slots is given
    // What one upload stands on, telling `sink`, every wait hearing `cancel`
    // (the station's own for that upload: requested when the run's is, or
    // when the board leaves its slot mid-upload).
    std::function<UploadContext(Sink sink, const Cancel& cancel)> uploadContext;
    // Fixed slots: whether a loader answers on the port now. Throws Interrupted.
    std::function<bool(const std::string& port)> probe;
    // --before: the command's outcome. Throws Interrupted.
    std::function<CommandOutcome(const std::string& command, const CommandEnvironment& environment,
                                 double timeout)>
        runBefore;
    // --skip-flashed: when this adapter's board last passed with this image in
    // the record (UTC, ISO 8601); nothing when it did not, or there is no record.
    std::function<std::optional<std::string>(const std::string& usbSerial, const std::string& imageSha256)>
        flashedAt;
    std::function<std::string()> wallNow;  // UTC now, ISO 8601
    std::function<double()> now;           // seconds on a monotonic clock
    // Told every change of a slot, one call at a time.
    std::function<void(const SlotStatus&)> changed;
    // A sink for one upload attempt, asked as it begins; may be empty.
    std::function<Sink(const SlotUpload&)> attemptSink;
};

struct WatchResult {
    std::vector<SlotStatus> slots;  // every slot seen: fixed ones as given, then hot-plug ones as they came
    double seconds = 0;             // from the start to the stop
    int passed = 0;
    int failed = 0;   // boards whose last attempt failed, interrupted ones included
    int skipped = 0;
};

// Whether a hot-plug slot's name fits one of the patterns (fnmatch, no flags).
bool slotAllowed(const std::vector<std::string>& patterns, const std::string& slot);

// Watches until the cancellation is requested or --max-boards boards passed;
// waits for the uploads under way, then returns what happened in every slot.
WatchResult runWatch(const WatchPlan& plan, const WatchContext& context);

}  // namespace boardflash
