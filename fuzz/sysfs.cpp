// The readers of sysfs, /dev, /proc and the group file, over a tree built
// from the input: directories, files and relative links (loops included)
// named from a small vocabulary, so that the fuzzer finds the shapes the
// readers look for. Whatever the tree, they end, and what they report
// stands in it.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <set>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "serial/ports_linux.h"

using namespace boardflash;
namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 40> vocabulary = {
    "sys", "class", "tty", "ttyUSB0", "ttyS0", "ttyACM0", "device", "driver", "subsystem", "type",
    "idVendor", "idProduct", "serial", "manufacturer", "product", "latency_timer", "devices", "usb1", "1-1",
    "1-1:1.0", "serial-base", "ftdi_sio", "dev", "by-id", "usb-Maker_Board-if00", "proc", "42", "7", "fd",
    "fdinfo", "comm", "0", "3", "group", "..", ".", "ttyS1", "port", "cdc_acm", "tty0"};

// The tree's folder, removed when the fuzzer ends. On tmpfs: it is made and
// removed for every input, and on a disk that would cost most of the time.
struct Root {
    Root() {
        char name[] = "/dev/shm/boardflash-fuzz-sysfs-XXXXXX";
        FUZZ_CHECK(::mkdtemp(name) != nullptr);
        path = name;
    }
    ~Root() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

const fs::path& root() {
    static const Root made;
    return made.path;
}

fs::path relative(boardflash::fuzzing::Input& in, std::size_t count) {
    fs::path path;
    for (std::size_t i = 0; i < count; ++i) path /= vocabulary[in.byte() % vocabulary.size()];
    return path;
}

// [kind][depth][components...][length][bytes...], to the end of the input:
// kind 0 a directory, 1 a file holding the bytes, 2 a link whose target the
// bytes name as components. Parents are made as needed; what cannot be made
// (a file in the way) is passed over.
void build(boardflash::fuzzing::Input& in) {
    for (int entries = 0; !in.empty() && entries < 64; ++entries) {
        const std::uint8_t kind = in.byte() % 3;
        fs::path path = root() / relative(in, 1 + in.byte() % 8);
        const Bytes bytes = in.bytes(in.byte());
        if (path.lexically_normal().string().find(root().string()) != 0) continue;  // climbed out
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        if (kind == 0) {
            fs::create_directories(path, error);
        } else if (kind == 1) {
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                        static_cast<std::streamsize>(bytes.size()));
        } else {
            boardflash::fuzzing::Input target(bytes.data(), bytes.size());
            fs::create_symlink(relative(target, std::max<std::size_t>(1, bytes.size())), path, error);
        }
    }
}

// The first line of a file, as sysfs attributes are read.
std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::error_code error;
    for (fs::directory_iterator it(root(), error), end; !error && it != end; it.increment(error)) {
        fs::remove_all(it->path(), error);
    }
    boardflash::fuzzing::Input in(data, size);
    const unsigned mode = in.word();
    const unsigned group = in.byte();
    build(in);

    const SystemPaths paths{root() / "sys", root() / "dev", root() / "proc", root() / "group"};
    const fs::path ttys = paths.sys / "class" / "tty";
    std::set<std::string> entries;
    for (fs::directory_iterator it(ttys, error), end; !error && it != end; it.increment(error)) {
        entries.insert(it->path().filename().string());
    }

    const std::vector<PortInfo> ports = listPorts(paths);
    FUZZ_CHECK(ports.size() <= entries.size());
    FUZZ_CHECK(std::is_sorted(ports.begin(), ports.end(),
                              [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; }));
    for (const PortInfo& port : ports) {
        const std::string name = fs::path(port.device).filename().string();
        FUZZ_CHECK(port.device == (paths.dev / name).string() && entries.count(name) == 1);
        FUZZ_CHECK(!(name.starts_with("ttyS") && firstLine(ttys / name / "type") == "0"));
        for (const std::string* text : {&port.vendorId, &port.productId, &port.serialNumber, &port.manufacturer,
                                        &port.product, &port.driver, &port.byId}) {
            FUZZ_CHECK(text->find('\n') == std::string::npos);
        }
        for (const PortHolder& holder : port.holders) {
            FUZZ_CHECK(holder.pid >= 0 && fs::is_directory(paths.proc / std::to_string(holder.pid)));
        }
    }

    for (const std::string& name : entries) {
        const std::string device = (paths.dev / name).string();
        if (const std::optional<int> ms = latencyTimer(device, paths)) {
            FUZZ_CHECK(*ms >= 0 && *ms <= 999999);
        }
        for (const Note& note : permissionHints(device, mode, group, Identity{"alice", {1, 2}}, paths.groups)) {
            FUZZ_CHECK(note.kind == "hint" && !note.text.empty());
        }
        holdersOf(device, paths.proc, -1);
    }
    return 0;
}
