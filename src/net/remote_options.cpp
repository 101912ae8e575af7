/*
 * Reads the option text of a remote port name into RemoteOptions. Items are split on '&', and each
 * item on its first '=' into a key and a value. Each key is looked up in the table of options
 * known for the form, checked for repeats and for whether a value belongs, then stored. Any fault
 * throws PortError with PortFault::badName and the whole name, and an unknown option's message
 * lists the options this form knows.
 */
#include "net/remote_options.h"

#include <algorithm>
#include <set>
#include <vector>

#include "protocol/port.h"

namespace boardflash {

namespace {

// Seconds as a plain decimal ("5", "2.5"), more than 0 and at most an hour.
std::optional<double> seconds(std::string_view text) {
    if (text.size() > 12) {
        return std::nullopt;
    }
    double value = 0;
    double scale = 1;
    bool point = false;
    bool digits = false;
    for (const char c : text) {
        // A second '.' falls through to the refusal below. For "2.5" the integer part gives 2,
        // then scale 0.1 adds 0.5, so the result is 2.5.
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            digits = true;
            if (point) {
                scale /= 10;
                value += (c - '0') * scale;
            } else {
                value = value * 10 + (c - '0');
            }
        } else {
            return std::nullopt;
        }
    }
    // A lone "." has no digits, and "0" or "0.0" gives 0, so all of these are refused.
    if (!digits || value <= 0 || value > 3600) {
        return std::nullopt;
    }
    return value;
}

struct Known {
    std::string_view name;
    const char* shown;    // as the list of known options shows it
    bool takesValue;
    bool rfc2217Only;
};

const Known known[] = {
    {"ign_set_control", "ign_set_control", false, true},
    {"timeout", "timeout=SECONDS", true, false},
    {"logging", "logging=LEVEL", true, false},
};

}  // namespace

RemoteOptions parseRemoteOptions(std::string_view text, bool rfc2217, const std::string& name) {
    std::string knownList;
    // For the socket form ign_set_control is left out, so the list reads "timeout=SECONDS,
    // logging=LEVEL".
    for (const Known& option : known) {
        if (rfc2217 || !option.rfc2217Only) {
            knownList += (knownList.empty() ? "" : ", ") + std::string(option.shown);
        }
    }
    RemoteOptions options;
    std::set<std::string_view> seen;
    // The bound includes text.size(), so an empty text, a trailing '&' or "&&" yields an empty
    // item, which throws. After the last item, start passes the end and the loop stops.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string_view item = text.substr(start, end - start);
        start = end + 1;
        const std::size_t equals = item.find('=');
        const std::string_view key = item.substr(0, equals);
        // With no '=' there is no value at all, while "timeout=" gives an empty value, which is
        // refused below as missing.
        const std::optional<std::string_view> value =
            equals == std::string_view::npos ? std::nullopt : std::optional(item.substr(equals + 1));
        const Known* option = nullptr;
        for (const Known& candidate : known) {
            // An rfc2217-only option never matches in the socket form, so it is reported there as
            // unknown.
            if (candidate.name == key && (rfc2217 || !candidate.rfc2217Only)) {
                option = &candidate;
            }
        }
        if (option == nullptr) {
            throw PortError((key.empty() ? std::string("an empty option") : "unknown option " + std::string(key)) +
                                " in " + name + "; the options of this form are " + knownList,
                            PortFault::badName, name);
        }
        if (!seen.insert(key).second) {
            throw PortError("option " + std::string(key) + " given twice in " + name, PortFault::badName, name);
        }
        if (option->takesValue != value.has_value() || (value && value->empty())) {
            throw PortError("option " + std::string(option->shown) + (option->takesValue ? " needs a value" : " takes no value") +
                            " in " + name, PortFault::badName, name);
        }
        if (key == "ign_set_control") {
            options.ignoreSetControl = true;
        } else if (key == "timeout") {
            options.timeout = seconds(*value);
            if (!options.timeout) {
                throw PortError("timeout=" + std::string(*value) + " in " + name +
                                    ": give SECONDS as a decimal number above 0, at most 3600, such as 5 or 2.5",
                                PortFault::badName, name);
            }
        } else {
            // Only logging reaches this branch, as the table holds three entries; its value is
            // kept but not checked.
            options.logging = std::string(*value);
        }
    }
    return options;
}

}  // namespace boardflash
