// CPU spent while a station watches 16 hot-plug slots and no board comes:
// the system's own source (udev's monitor, where udev runs) and, where udev
// is absent, the fallback that reads the port list every 250 ms. Prints the share of one core each
// takes over the run.
// Usage: bench_hotplug_idle [SECONDS]   (default 10 per source)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "os/cancel.h"
#include "serial/hotplug.h"
#include "serial/udev_linux.h"

namespace {

using namespace std::chrono_literals;

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Waits as a station's loop does (a second at a time, for its view's clock)
// for `seconds`, and prints the share of one core it took.
void measure(const char* what, boardflash::Hotplug hotplug, double seconds) {
    const auto slotsPresent = hotplug.present().size();
    const double cpu = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::size_t changes = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
        changes += hotplug.wait(1000ms, boardflash::Cancel{}).size();
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-34s %6.3f %% of one core  (%.3f s CPU in %.1f s; %zu ports in slots, %zu changes)\n", what,
                100 * (cpuSeconds() - cpu) / wall, cpuSeconds() - cpu, wall, slotsPresent, changes);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    std::printf("Watching 16 empty hot-plug slots, %.0f s per source; goal: at most 0.1 %% of one core\n", seconds);
    // Where udev does not run (a container), its control socket stands in
    // for the run (as root): the monitor then listens and hears nothing, as
    // on a machine where no board comes.
    bool stoodIn = false;
    bool madeRun = false;
    if (!boardflash::udevRunning() && ::geteuid() == 0) {
        madeRun = std::filesystem::create_directories("/run/udev");
        std::ofstream("/run/udev/control");
        stoodIn = true;
    }
    if (boardflash::udevRunning()) {
        measure(stoodIn ? "udev monitor (udev stood in for)" : "udev monitor", boardflash::openHotplug(), seconds);
    } else {
        std::printf("udev monitor: not measured (no udev here, and not root to stand in for it)\n");
    }
    if (stoodIn) {
        std::filesystem::remove("/run/udev/control");
    }
    if (madeRun) {
        std::filesystem::remove("/run/udev");
    }
    // Without udev the system's source reads the port list every 250 ms.
    measure("port list every 250 ms (no udev)", boardflash::openHotplug(), seconds);
    return 0;
}
