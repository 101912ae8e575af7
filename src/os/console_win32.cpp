// shellapi.h needs the types of windows.h, which win32_text.h brings first.
#include "os/win32_text.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>

#include "os/console.h"

namespace boardflash {

// argv holds the command line in the ANSI code page, which loses every
// character outside it; the UTF-16 command line has them all.
// CommandLineToArgvW lives in shell32, among the standard libraries that
// CMake links on Windows.
std::vector<std::string> commandLine(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        args.push_back(utf8FromWide(wide[i], std::wcslen(wide[i])));
    }
    ::LocalFree(wide);
    return args;
}

// Other programs read a process's command line from its own memory (the copy
// that GetCommandLineW returns): the secret is overwritten there, and in the C
// runtime's argv. What the system logged when the process was created (an
// audit of process creation, say) keeps the text as it was.
void hideInCommandLine(int argc, char** argv, const std::string& arg,
                       const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
    wchar_t* line = ::GetCommandLineW();
    for (const auto& [first, second] : spans) {
        if (first >= second || second > arg.size()) {
            continue;
        }
        std::wstring secret;
        try {
            secret = wideFromUtf8(arg.substr(first, second - first));
        } catch (const std::exception&) {
            continue;
        }
        for (wchar_t* at = std::wcsstr(line, secret.c_str()); at != nullptr && !secret.empty();
             at = std::wcsstr(at + secret.size(), secret.c_str())) {
            std::wmemset(at, L'*', secret.size());
        }
        for (int i = 1; i < argc; ++i) {
            const std::string ansi = arg.substr(first, second - first);
            for (char* at = std::strstr(argv[i], ansi.c_str()); at != nullptr; at = std::strstr(at + ansi.size(), ansi.c_str())) {
                std::memset(at, '*', ansi.size());
            }
        }
    }
}

// Closed streams show as invalid handles here and cost nothing: no other
// handle can take their place.
void guardStandardStreams() {}

// Scripts read this output byte for byte, so it must equal the Linux build's:
// UTF-8 text and "\n" line ends, never "\r\n" (standard error alike, for the
// command line parser's messages). Without a console (output to a pipe or
// file) setting the code page fails, which is harmless.
void prepareConsole() {
    // The console keeps its code page after the program ends, so the user's
    // own one comes back at exit.
    static const UINT userCodePage = ::GetConsoleOutputCP();
    if (userCodePage != 0 && userCodePage != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
        std::atexit([] { ::SetConsoleOutputCP(userCodePage); });
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

bool outputIsTerminal() {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == INVALID_HANDLE_VALUE || !::GetConsoleMode(out, &mode)) {
        return false;  // a file or a pipe
    }
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// The window, not the buffer: the buffer holds the scrollback too.
TerminalSize terminalSize() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        return {};
    }
    return {info.srWindow.Bottom - info.srWindow.Top + 1, info.srWindow.Right - info.srWindow.Left + 1};
}

// The console sends no signal when its window changes; asking it costs little
// and a redraw asks at most ten times a second.
void watchTerminalSize() {}

bool terminalResized() {
    return true;
}

}  // namespace boardflash
