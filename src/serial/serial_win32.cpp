#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include "serial/serial.h"
#include "os/win32_text.h"
#include "os/win32_wait.h"

namespace boardflash {

namespace {

// A read that the driver should end after readWindow but keeps open this much
// longer is cancelled here, so that no driver can stall the upload.
constexpr double readGrace = 2.0;

// Closes the port when the last copy of the Port goes. Unsent output is thrown
// away first, so that closing a stuck device cannot block.
struct Line {
    HANDLE handle;
    HANDLE done;  // signalled by the driver when an overlapped read or write ends
    std::uint32_t baud;
    std::string name;
    Cancel cancel;
    Line(HANDLE h, HANDLE d, std::uint32_t b, std::string n, Cancel c)
        : handle(h), done(d), baud(b), name(std::move(n)), cancel(std::move(c)) {}
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line() {
        ::PurgeComm(handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
        ::CloseHandle(handle);
        ::CloseHandle(done);
    }
};

// COM1 to COM9 also open by their bare names, COM10 and above and names such as
// CNCA0 only through the device namespace; a name that already starts with two
// backslashes is a full path.
std::wstring devicePath(const std::string& name) {
    std::wstring wide;
    try {
        wide = wideFromUtf8(name);
    } catch (const std::range_error& error) {
        throw PortError(std::string("cannot open the port: ") + error.what());
    }
    return wide.starts_with(L"\\\\") ? wide : L"\\\\.\\" + wide;
}

// 8N1 at any speed the driver takes, with no flow control. DTR and RTS keep
// whatever level the driver gives them: some boards reset on a change. Only
// their use as handshake lines is switched off.
void configure(const Line& line) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(line.handle, &dcb)) {
        throw PortError(osError(line.name + " is not a serial port", ::GetLastError()));
    }
    dcb.BaudRate = line.baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) {
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
    }
    if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) {
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
    }
    if (!::SetCommState(line.handle, &dcb)) {
        throw PortError(osError("cannot set " + line.name + " to 8N1 at " + std::to_string(line.baud) + " baud",
                                ::GetLastError()));
    }
    // A read ends when all its bytes came or after the window, whichever is
    // first. All zeros would mean "wait forever". Writes have no driver
    // timeout: writeAll keeps its own deadline.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(readWindow * 1000);
    if (!::SetCommTimeouts(line.handle, &timeouts)) {
        throw PortError(osError("cannot set the timeouts of " + line.name, ::GetLastError()));
    }
    ::PurgeComm(line.handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
}

// How an overlapped read or write ended.
struct Outcome {
    DWORD transferred = 0;
    DWORD error = 0;         // 0 when the operation succeeded
    bool cancelled = false;  // the deadline passed first (error then tells whether the cancel came in time)
};

// Waits for the overlapped operation to end. On Ctrl-C or at the deadline the
// operation is cancelled, and the wait for the cancellation is the only one
// that does not watch Ctrl-C: the driver may fill the buffer until it is over.
Outcome finish(const Line& line, OVERLAPPED& op, double deadline) {
    Outcome outcome;
    try {
        outcome.cancelled = !waitUntil(line.done, deadline, line.cancel);
    } catch (...) {
        // The driver still writes into op and the buffer until it lets go of them.
        ::CancelIoEx(line.handle, &op);
        ::GetOverlappedResult(line.handle, &op, &outcome.transferred, TRUE);
        throw;
    }
    if (outcome.cancelled) {
        ::CancelIoEx(line.handle, &op);
    }
    if (!::GetOverlappedResult(line.handle, &op, &outcome.transferred, TRUE)) {
        outcome.error = ::GetLastError();
    }
    return outcome;
}

// Every failing call on the port sees an unplugged adapter as one of these,
// whichever call it was: purge, flush, write or read.
PortFault ioFault(DWORD error) {
    switch (error) {
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_NOT_READY:
            return PortFault::gone;
        default:
            return PortFault::other;
    }
}

PortError portCallError(const std::string& what, DWORD error) {
    return PortError(osError(what, error), ioFault(error), {});
}

// The frame must leave the host before the reply deadline starts. The driver's
// queue is watched first, under the write deadline and with Ctrl-C heard;
// FlushFileBuffers then waits for the last bytes on the wire.
void drain(const Line& line, double deadline) {
    for (;;) {
        COMSTAT status{};
        DWORD errors = 0;
        if (!::ClearCommError(line.handle, &errors, &status) || status.cbOutQue == 0) {
            break;
        }
        if (monotonicNow() > deadline) {
            throw PortError(line.name + ": output does not drain");
        }
        const double pause = std::clamp(wireTime(status.cbOutQue, line.baud), 0.001, 0.05);
        waitUntil(nullptr, monotonicNow() + pause, line.cancel);
    }
    if (!::FlushFileBuffers(line.handle)) {
        throw portCallError(line.name + ": cannot drain output", ::GetLastError());
    }
}

// A device that stops taking bytes would otherwise hang the upload: twice the
// wire time plus 8 s is the limit, as on every platform.
void writeAll(const Line& line, const Bytes& bytes) {
    const double deadline = monotonicNow() + writeAllowance(bytes.size(), line.baud);
    std::size_t done = 0;
    while (done < bytes.size()) {
        OVERLAPPED op{};
        op.hEvent = line.done;
        const auto size = static_cast<DWORD>(bytes.size() - done);
        if (!::WriteFile(line.handle, bytes.data() + done, size, nullptr, &op)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_IO_PENDING) {
                throw portCallError(line.name + ": write failed", error);
            }
        }
        const Outcome outcome = finish(line, op, deadline);
        if (outcome.cancelled && outcome.error == ERROR_OPERATION_ABORTED) {
            throw PortError(line.name + ": write timed out");
        }
        if (outcome.error != 0) {
            throw portCallError(line.name + ": write failed", outcome.error);
        }
        if (outcome.transferred == 0) {
            throw PortError(line.name + ": device takes no bytes");
        }
        done += outcome.transferred;
    }
    drain(line, deadline);
}

// The driver ends the read when n bytes came or the window closed; some
// drivers (wine's among them) report a window that closed on nothing as
// ERROR_TIMEOUT. Any other error, or a read that ends early without its
// bytes, belongs to a device that has gone away.
Bytes readWindowed(const Line& line, std::size_t n) {
    const double start = monotonicNow();
    Bytes bytes(n);
    OVERLAPPED op{};
    op.hEvent = line.done;
    if (!::ReadFile(line.handle, bytes.data(), static_cast<DWORD>(n), nullptr, &op)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING) {
            throw PortError(osError(line.name + ": device is gone, read failed", error), PortFault::gone, {});
        }
    }
    const Outcome outcome = finish(line, op, start + readWindow + readGrace);
    const bool windowClosed = outcome.error == ERROR_TIMEOUT ||
                              (outcome.cancelled && outcome.error == ERROR_OPERATION_ABORTED);
    if (outcome.error != 0 && !windowClosed) {
        throw PortError(osError(line.name + ": device is gone, read failed", outcome.error), PortFault::gone,
                        {});
    }
    if (outcome.transferred < n && !windowClosed && monotonicNow() - start < readWindow / 2) {
        throw PortError(line.name + ": device is gone", PortFault::gone, {});
    }
    bytes.resize(outcome.transferred);
    return bytes;
}

// What the driver received and nobody read: a late or repeated reply.
Bytes discardInput(const Line& line) {
    if (!::PurgeComm(line.handle, PURGE_RXCLEAR)) {
        throw portCallError(line.name + ": cannot discard stale input", ::GetLastError());
    }
    return {};
}

}  // namespace

Port openNamedPort(const std::string& name, std::uint32_t baud, const Cancel& cancel) {
    // Share mode 0: no other program may open the port while this one has it.
    const HANDLE handle = ::CreateFileW(devicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        const bool inUse = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
        const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        throw PortError(osError(inUse ? name + " is in use by another program" : "cannot open " + name, error),
                        inUse ? PortFault::inUse : missing ? PortFault::notFound : PortFault::other, name);
    }
    const HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (done == nullptr) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(handle);
        throw PortError(osError("cannot create an event for " + name, error));
    }
    auto line = std::make_shared<const Line>(handle, done, baud, name, cancel);
    configure(*line);
    return Port{
        [line](const Bytes& bytes) { writeAll(*line, bytes); },
        [line](std::size_t n) { return readWindowed(*line, n); },
        [line] { return discardInput(*line); },
    };
}

}  // namespace boardflash
