// The options a remote port name may carry after '?', joined by '&', as board
// farms write them for other serial tools: rfc2217://HOST:PORT?ign_set_control&timeout=5.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace boardflash {

struct RemoteOptions {
    // ign_set_control: do not wait for the server to acknowledge control-line
    // settings (flow control is the one sent), nor check its answer.
    bool ignoreSetControl = false;
    // timeout=SECONDS: bounds connecting, and each answer of the negotiation
    // on its own, in place of the default bounds.
    std::optional<double> timeout;
    // logging=LEVEL: accepted so that such URLs work, and not used (-v and
    // --trace say what this program has to say).
    std::optional<std::string> logging;
    bool operator==(const RemoteOptions&) const = default;
};

// The text after '?' of `name`; rfc2217 says which form's options are known.
// Throws PortError for an unknown option (naming it and the known ones), a
// missing or bad value, a value where none belongs, or an option given twice.
RemoteOptions parseRemoteOptions(std::string_view text, bool rfc2217, const std::string& name);

}  // namespace boardflash
