// Text between this program (UTF-8) and the Windows API (UTF-16).
#pragma once

// Keeps windows.h from defining min and max macros, which break std::min.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace boardflash {

// Throws std::range_error for text that is not UTF-8.
std::wstring wideFromUtf8(const std::string& text);
// Never fails: an unpaired surrogate turns into U+FFFD.
std::string utf8FromWide(const wchar_t* text, std::size_t length);

// The system's wording for an error code, e.g. "The system cannot find the file specified."
std::string systemMessage(DWORD error);

// "what: reason (code N)", the form every Windows failure takes in what().
std::string osError(const std::string& what, DWORD error);

}  // namespace boardflash
