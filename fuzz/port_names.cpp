// Port names and speeds as typed: a remote name parses to what it says or is
// refused with a PortError, and a local name is left alone; a speed is taken
// exactly when it is a positive decimal number of 32 bits.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <optional>
#include <string>

#include "fuzz/check.h"
#include "net/remote_name.h"
#include "opening/open_port.h"

using namespace boardflash;

namespace {

// Written apart from the parser: what the speed text means, if anything.
std::optional<std::uint32_t> expectedBaud(const std::string& text) {
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long long value = std::stoull(text);
    if (value == 0 || value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Schemes are taken in any case, as URL schemes are.
bool hasRemotePrefix(const std::string& name) {
    std::string scheme = name.substr(0, name.find("://") == std::string::npos ? 0 : name.find("://") + 3);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "rfc2217://" || scheme == "socket://";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string baud = in.ConsumeRandomLengthString(24);
    const std::string name = in.ConsumeRemainingBytesAsString();

    std::optional<std::uint32_t> parsed;
    try {
        parsed = parseBaud(baud);
    } catch (const PortError& error) {
        FUZZ_CHECK(error.fault == PortFault::badSpeed);
    }
    // Leading zeros make a text longer than 12 digits that still fits.
    const std::size_t digits = baud.find_first_not_of('0');
    const std::string trimmed = digits == std::string::npos ? baud : baud.substr(digits);
    FUZZ_CHECK(parsed == (baud.find_first_not_of("0123456789") == std::string::npos && !baud.empty()
                              ? expectedBaud(trimmed.empty() ? "0" : trimmed)
                              : std::nullopt));

    std::optional<RemoteName> remote;
    try {
        remote = parseRemoteName(name);
    } catch (const PortError&) {
        FUZZ_CHECK(hasRemotePrefix(name));
        return 0;
    }
    FUZZ_CHECK(remote.has_value() == hasRemotePrefix(name));
    if (!remote) return 0;
    FUZZ_CHECK(!remote->host.empty() && remote->port != 0);
    FUZZ_CHECK(remote->host.find_first_of(" \t/[]@?#") == std::string::npos);
    // Written back without its options, the name says the same.
    const bool v6 = remote->host.find(':') != std::string::npos;
    const std::string again = std::string(remote->kind == RemoteName::Kind::rfc2217 ? "rfc2217://" : "socket://") +
                              (v6 ? "[" + remote->host + "]" : remote->host) + ":" + std::to_string(remote->port);
    const std::optional<RemoteName> back = parseRemoteName(again);
    FUZZ_CHECK(back && back->kind == remote->kind && back->host == remote->host && back->port == remote->port);
    return 0;
}
