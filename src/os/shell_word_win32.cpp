#include "os/shell_word.h"

namespace boardflash {

// cmd.exe and PowerShell both take text in double quotes as one word, and the
// program's own command line reads \" as a quote within it.
std::string shellWord(const std::string& text) {
    const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789@+=:,./_-\\") == std::string::npos;
    if (plain) {
        return text;
    }
    std::string word = "\"";
    for (const char c : text) {
        word += c == '"' ? std::string("\\\"") : std::string(1, c);
    }
    return word + "\"";
}

}  // namespace boardflash
