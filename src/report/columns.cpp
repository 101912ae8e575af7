#include "report/columns.h"

#include <algorithm>
#include <string_view>

namespace boardflash {

namespace {

bool continues(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Where the character that holds byte `at` begins.
std::size_t characterStart(const std::string& text, std::size_t at) {
    while (at > 0 && at < text.size() && continues(text[at])) {
        --at;
    }
    return at;
}

// The last `count` characters of the text.
std::string trailing(const std::string& text, std::size_t count) {
    std::size_t at = text.size();
    for (std::size_t seen = 0; at > 0 && seen < count;) {
        --at;
        if (!continues(text[at])) {
            ++seen;
        }
    }
    return text.substr(at);
}

// The bytes every name begins with, ending after the last separator among
// them: what is dropped never leaves half a word or half a character.
std::size_t sharedPrefix(const std::vector<std::string>& names) {
    std::size_t length = names.front().size();
    for (const std::string& name : names) {
        // Every name keeps at least its last byte.
        length = std::min(length, name.empty() ? 0 : name.size() - 1);
        const auto differ = std::mismatch(names.front().begin(), names.front().begin() + static_cast<long>(length),
                                          name.begin(), name.end());
        length = static_cast<std::size_t>(differ.first - names.front().begin());
    }
    const std::size_t separator = std::string_view(names.front()).substr(0, length).find_last_of("/:_-.");
    return separator == std::string_view::npos ? 0 : separator + 1;
}

// The bytes every name ends with, beginning at the first separator among
// them; every name keeps at least its first byte.
std::size_t sharedSuffix(const std::vector<std::string>& names) {
    std::size_t length = names.front().size();
    for (const std::string& name : names) {
        length = std::min(length, name.empty() ? 0 : name.size() - 1);
        const auto differ = std::mismatch(names.front().rbegin(), names.front().rbegin() + static_cast<long>(length),
                                          name.rbegin(), name.rend());
        length = static_cast<std::size_t>(differ.first - names.front().rbegin());
    }
    const std::string_view suffix = std::string_view(names.front()).substr(names.front().size() - length);
    const std::size_t separator = suffix.find_first_of("/:_-.");
    return separator == std::string_view::npos ? 0 : suffix.size() - separator;
}

}  // namespace

std::size_t characterCount(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char byte) { return !continues(byte); }));
}

std::string leading(const std::string& text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size(); ++at) {
        if (!continues(text[at]) && seen++ == count) {
            break;
        }
    }
    return text.substr(0, characterStart(text, at));
}

std::string fitted(const std::string& text, std::size_t width) {
    const std::size_t count = characterCount(text);
    if (count <= width) {
        return text + std::string(width - count, ' ');
    }
    return width == 0 ? std::string() : leading(text, width - 1) + "~";
}

std::vector<std::string> portLabels(const std::vector<std::string>& ports, std::size_t width) {
    const bool allFit = std::all_of(ports.begin(), ports.end(),
                                    [width](const std::string& port) { return characterCount(port) <= width; });
    if (allFit || ports.empty()) {
        return ports;
    }
    const auto tooLong = [width](const std::string& label) { return characterCount(label) > width; };
    // One name alone shares everything with itself: it keeps its own words.
    const std::size_t shared = ports.size() > 1 ? sharedPrefix(ports) : 0;
    std::vector<std::string> labels;
    for (const std::string& port : ports) {
        labels.push_back(port.substr(shared));
    }
    // Then what they all end with ("-if00-port0"), marked as cut.
    if (ports.size() > 1 && std::any_of(labels.begin(), labels.end(), tooLong)) {
        if (const std::size_t common = sharedSuffix(labels); common > 0) {
            for (std::string& label : labels) {
                label.resize(label.size() - common);
                label += "~";
            }
        }
    }
    for (std::string& label : labels) {
        if (tooLong(label)) {
            const std::string kept = width == 0 ? std::string() : trailing(label, width - 1);
            label = width == 0 ? std::string() : std::string("~").append(kept);
        }
    }
    return labels;
}

std::string redrawText(const std::vector<std::string>& lines, std::size_t drawnLines) {
    std::string text;
    if (drawnLines > 0) {
        text += "\x1b[" + std::to_string(drawnLines) + "A";
    }
    for (const std::string& line : lines) {
        text += "\r\x1b[2K" + line + "\n";
    }
    if (lines.size() < drawnLines) {
        text += "\r\x1b[J";
    }
    return text;
}

}  // namespace boardflash
