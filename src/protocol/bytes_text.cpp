/*
 * Renders bytes and seconds as text for messages. Both quoted and hex write each byte through
 * appendHex.
 */
#include "protocol/bytes_text.h"

#include <cstdio>

namespace boardflash {

namespace {

const char digits[] = "0123456789ABCDEF";

// The high nibble comes first: 0xA5 gives "A5".
void appendHex(std::string& text, std::uint8_t byte) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
}

}  // namespace

std::string quoted(std::span<const std::uint8_t> bytes) {
    std::string text = "\"";
    for (const std::uint8_t byte : bytes) {
        switch (byte) {
            case '\r': text += "\\r"; break;
            case '\n': text += "\\n"; break;
            case '\t': text += "\\t"; break;
            case '"': text += "\\\""; break;
            case '\\': text += "\\\\"; break;
            default:
                // Only 0x20 through 0x7E pass unchanged. Control bytes and 0x7F become \xNN, so
                // 0x07 becomes \x07.
                if (byte >= 0x20 && byte < 0x7F) {
                    text += static_cast<char>(byte);
                } else {
                    text += "\\x";
                    appendHex(text, byte);
                }
        }
    }
    return text + '"';
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        // The blank goes before every pair but the first, so there is no trailing space. Empty
        // input gives an empty string.
        if (!text.empty()) {
            text += ' ';
        }
        appendHex(text, byte);
    }
    return text;
}

std::string secondsText(double seconds) {
    char text[32];
    // %g drops trailing zeros, so 5.0 prints as "5" and 2.5 as "2.5".
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace boardflash
