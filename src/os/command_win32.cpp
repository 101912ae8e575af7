// The command under cmd /c in a job object of its own, so that a timeout or
// a cancellation ends it and everything it started.
#include "os/command.h"

#include <thread>

#include "os/win32_text.h"
#include "os/win32_wait.h"

namespace boardflash {

namespace {

// Closes on scope exit; treats both null and INVALID_HANDLE_VALUE as holding nothing.
struct Handle {
    HANDLE value = nullptr;
    ~Handle() {
        if (value != nullptr && value != INVALID_HANDLE_VALUE) {
            CloseHandle(value);
        }
    }
};

// The program's environment with `extra` set, as CreateProcessW takes it:
// NAME=VALUE entries, each ended by a null, the block by one more.
std::wstring environmentBlock(const CommandEnvironment& extra) {
    std::wstring block;
    wchar_t* strings = GetEnvironmentStringsW();
    // The system's block ends at an empty entry, so each step skips one string and its null.
    for (const wchar_t* entry = strings; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
        const std::wstring text(entry);
        bool replaced = false;
        for (const auto& [name, value] : extra) {
            const std::wstring prefix = wideFromUtf8(name) + L"=";
            // Matches names without regard to case, so an extra "PATH" replaces the program's
            // "Path=...".
            replaced = replaced || _wcsnicmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
        }
        if (!replaced) {
            block += text;
            block += L'\0';
        }
    }
    if (strings != nullptr) {
        FreeEnvironmentStringsW(strings);
    }
    for (const auto& [name, value] : extra) {
        block += wideFromUtf8(name) + L"=" + wideFromUtf8(value);
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// Example: "a\nb\r\n" gives "b"; a final line without a newline also counts.
std::string lastLine(const std::string& text) {
    std::string last;
    std::size_t start = 0;
    // The `<=` also visits the empty segment after a trailing newline, which is then skipped as
    // empty.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            last = line;
        }
        start = end + 1;
    }
    return last;
}

}  // namespace

CommandOutcome runShellCommand(const std::string& command, const CommandEnvironment& extra, double timeoutSeconds,
                               const Cancel& cancel) {
    CommandOutcome outcome;
    // The pipe handles are made inheritable; the read end is then withdrawn, so the child holds
    // only the write end.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle readEnd;
    Handle writeEnd;
    if (!CreatePipe(&readEnd.value, &writeEnd.value, &inherit, 0)) {
        return CommandOutcome{false, 0, false, {}, osError("cannot make a pipe", GetLastError())};
    }
    SetHandleInformation(readEnd.value, HANDLE_FLAG_INHERIT, 0);
    Handle job;
    job.value = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Closing the job handle, which happens on every return, ends every process still in the job.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job.value != nullptr) {
        SetInformationJobObject(job.value, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    // The command's standard output goes to the program's standard error.
    startup.hStdOutput = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdError = writeEnd.value;
    // /d keeps cmd.exe from running its AutoRun commands before `command`.
    std::wstring line = L"cmd.exe /d /c " + wideFromUtf8(command);
    std::wstring block = environmentBlock(extra);
    PROCESS_INFORMATION process{};
    // Started suspended so that it joins the job before it can start processes of its own;
    // children started earlier would not be in the job.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                        block.data(), nullptr, &startup, &process)) {
        return CommandOutcome{false, 0, false, {}, osError("cannot start cmd.exe", GetLastError())};
    }
    Handle processHandle{process.hProcess};
    Handle threadHandle{process.hThread};
    if (job.value != nullptr) {
        AssignProcessToJobObject(job.value, process.hProcess);
    }
    ResumeThread(process.hThread);
    // Closing this process's write end lets ReadFile fail once every process of the command has
    // closed the pipe, which ends the reader.
    CloseHandle(writeEnd.value);
    writeEnd.value = nullptr;
    // The pipe is read on a thread of its own: an anonymous pipe cannot be
    // waited on with the process and the cancellation.
    std::string errors;
    std::thread reader([&errors, pipe = readEnd.value] {
        char buffer[512];
        DWORD got = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            errors.append(buffer, got);
            // Once past 8192 bytes, only the last 4096 are kept, so a chatty command cannot grow
            // memory without bound.
            if (errors.size() > 8192) {
                errors.erase(0, errors.size() - 4096);
            }
        }
    });
    // Killing the job and the process first closes the pipe's writers, so the join that follows
    // can return.
    const auto end = [&] {
        TerminateJobObject(job.value, 1);
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        reader.join();
    };
    try {
        // False means the deadline passed; Interrupted from a cancellation is caught below, ends
        // everything, and travels on.
        if (!waitUntil(process.hProcess, monotonicNow() + timeoutSeconds, cancel)) {
            outcome.timedOut = true;
        }
    } catch (...) {
        end();
        throw;
    }
    // On a timeout, outcome.status stays 0.
    DWORD status = 1;
    if (!outcome.timedOut) {
        GetExitCodeProcess(process.hProcess, &status);
        outcome.status = static_cast<int>(status);
    }
    end();
    // The reader has been joined by now, so `errors` is no longer being written.
    outcome.lastErrorLine = lastLine(errors);
    return outcome;
}

}  // namespace boardflash
