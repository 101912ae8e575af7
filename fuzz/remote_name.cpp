// Any text as a port name: a local port, a clear PortError, or a remote name
// whose parts and options are within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/remote_name.h"
#include "protocol/port.h"

using namespace boardflash;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::optional<RemoteName> name;
    try {
        name = parseRemoteName(text);
    } catch (const PortError&) {
        return 0;
    }
    if (!name) {
        return 0;
    }
    const RemoteOptions& options = name->options;
    if (name->host.empty() || name->port == 0 || (options.timeout && !(*options.timeout > 0 && *options.timeout <= 3600)) ||
        (options.logging && options.logging->empty()) ||
        (options.ignoreSetControl && name->kind != RemoteName::Kind::rfc2217)) {
        std::abort();
    }
    return 0;
}
