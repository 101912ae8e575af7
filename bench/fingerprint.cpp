// What the image's SHA-256 costs: the hash alone over bytes in memory, for
// each implementation this build has (the system's crypto and the portable
// code), and an upload's time from its start to the opening of the port (the
// 1 s pause left out), which is where the image is read for it, for images of
// 1 byte, 1 MB and 16 MB. Run as: bench_fingerprint [FOLDER]
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "digest/sha256.h"
#include "digest/sha256_portable.h"
#include "transfer/download.h"

namespace {

using namespace boardflash;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// This process's CPU time: on a shared machine the wall time also counts
// the others' turns.
double cpu() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// The least of a few runs: the machine is shared, and the least disturbed
// run tells the cost best.
template <typename F>
double least(int runs, F measure) {
    double seconds = 1e9;
    for (int i = 0; i < runs; ++i) {
        seconds = std::min(seconds, measure());
    }
    return seconds;
}

struct PortReached {};

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
    const Bytes block(16 * 1000 * 1000, 0xA5);
    // Fed in the data frames' pieces, as an upload feeds it.
    const auto speed = [&block](auto hash) {
        const double seconds = least(3, [&] {
            const double start = cpu();
            hash();
            return cpu() - start;
        });
        return static_cast<double>(block.size()) / seconds / 1e6;
    };
    const double system = speed([&block] {
        Sha256 state;
        for (std::size_t at = 0; at < block.size(); at += 4096) {
            sha256Update(state, std::span(block).subspan(at, std::min<std::size_t>(4096, block.size() - at)));
        }
        return sha256Final(state);
    });
    const double portable = speed([&block] {
        PortableSha256 state;
        for (std::size_t at = 0; at < block.size(); at += 4096) {
            portableSha256Update(state, std::span(block).subspan(at, std::min<std::size_t>(4096, block.size() - at)));
        }
        return portableSha256Final(state);
    });
    std::printf("SHA-256 in memory, MB/s of CPU time (goal: >= 1000 where the CPU has SHA instructions):\n");
    std::printf("  %-12s %8.0f   (the program's)\n", sha256Implementation(), system);
    std::printf("  %-12s %8.0f\n", "portable", portable);

    std::printf("%-8s %14s %14s\n", "image", "wall ms", "CPU ms");
    std::printf("%-8s %29s\n", "", "(start to port, pause left out)");
    const std::string path = (folder / "boardflash-bench-fingerprint.bin").string();
    for (const std::size_t size : {std::size_t{1}, std::size_t{1000 * 1000}, std::size_t{16 * 1000 * 1000}}) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(block.data()),
                                                    static_cast<std::streamsize>(size));
        double opened = 0;
        const UploadContext context{
            [&opened](const Text&, const Text&) -> Port {
                opened = now();
                throw PortReached{};
            },
            Clock{now, [](double) {}},
            {},
            {},
        };
        double cpuSeconds = 1e9;
        const double seconds = least(5, [&] {
            const double start = now();
            const double cpuStart = cpu();
            upload(UploadRequest{path, std::string("bench"), std::string("115200"), std::string("Board1")}, context);
            cpuSeconds = std::min(cpuSeconds, cpu() - cpuStart);
            return opened - start;
        });
        std::printf("%-8s %14.2f %14.2f\n", size == 1 ? "1 byte" : size == 1000000 ? "1 MB" : "16 MB", seconds * 1e3,
                    cpuSeconds * 1e3);
    }
    std::filesystem::remove(path);
}
