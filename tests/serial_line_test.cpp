// The local serial line on a real pseudo-terminal: what a half-built line
// leaves behind, and how a device that went away is told whatever call saw it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "serial/serial.h"

namespace boardflash {
namespace {

struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master, 0);
        EXPECT_EQ(::grantpt(master), 0);
        EXPECT_EQ(::unlockpt(master), 0);
        slave = ::ptsname(master);
    }
    void close() {
        ::close(master);
        master = -1;
    }
    ~Pty() {
        if (master >= 0) {
            ::close(master);
        }
    }
};

// The number the next opened descriptor gets: every one below it is taken.
int lowestFreeDescriptor() {
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    return probe;
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// The descriptor limit leaves room for the port's own descriptor but not for
// the pipe the line's drain needs: the opening fails part way. Nothing it took
// may stay behind: the lock on the port (a second opening would be refused as
// "in use") and the descriptor.
TEST(SerialLine, AnOpeningThatFailsPartWayReleasesThePort) {
    Pty pty;
    const std::size_t before = openDescriptors();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor()) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    try {
        openNamedPort(pty.slave, 115200, {});
        ADD_FAILURE() << "the opening should have failed for want of descriptors";
    } catch (const PortError& error) {
        EXPECT_NE(std::string(error.what()).find("Too many open files"), std::string::npos) << error.what();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_NO_THROW(openNamedPort(pty.slave, 115200, {}));
}

// A pseudo-terminal whose other side closed fails every call with EIO, as an
// unplugged adapter does: each call tells the same cause, the device is gone.
TEST(SerialLine, EveryCallOnAVanishedDeviceSaysItIsGone) {
    const struct {
        const char* call;
        std::function<void(Port&)> use;
    } calls[] = {
        {"discard before a frame", [](Port& port) { port.discard(); }},
        {"write", [](Port& port) { port.write(Bytes{'x'}); }},
        {"read", [](Port& port) { port.read(1); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.call);
        Pty pty;
        Port port = openNamedPort(pty.slave, 115200, {});
        pty.close();
        try {
            c.use(port);
            ADD_FAILURE() << "the call should have failed";
        } catch (const PortError& error) {
            EXPECT_EQ(error.fault, PortFault::gone) << error.what();
        }
    }
}

}  // namespace
}  // namespace boardflash
