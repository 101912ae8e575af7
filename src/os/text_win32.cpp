/*
 * Converts text between UTF-8 and the UTF-16 the Windows API takes, and turns a Windows error code
 * into one line of text. Each conversion calls the API twice: first with no output buffer to
 * measure the result, then to fill a string of exactly that size. osError builds on systemMessage,
 * which builds on utf8FromWide.
 */
#include <stdexcept>

#include "os/win32_text.h"

namespace boardflash {

std::wstring wideFromUtf8(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    // MB_ERR_INVALID_CHARS makes a malformed sequence fail instead of being replaced, so a result
    // of zero or less here means the input is not UTF-8. Empty input is returned above because a
    // size of zero would mean the same.
    const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length <= 0) {
        throw std::range_error("not UTF-8 text: " + text);
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
    return wide;
}

std::string utf8FromWide(const wchar_t* text, std::size_t length) {
    if (length == 0) {
        return {};
    }
    const int size = static_cast<int>(length);
    // Without WC_ERR_INVALID_CHARS a stray surrogate becomes U+FFFD instead of failing.
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return {};
    }
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, size, utf8.data(), bytes, nullptr, nullptr);
    return utf8;
}

std::string systemMessage(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER has the system allocate the text, which LocalFree releases
    // below. Its length counts wide characters, which is what utf8FromWide expects.
    if (length > 0 && buffer != nullptr) {
        message = utf8FromWide(buffer, length);
    }
    ::LocalFree(buffer);
    // The system's texts end with a line break, which would split one failure over two lines.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    return message.empty() ? "unknown error" : message;
}

std::string osError(const std::string& what, DWORD error) {
    return what + ": " + systemMessage(error) + " (code " + std::to_string(error) + ")";
}

}  // namespace boardflash
