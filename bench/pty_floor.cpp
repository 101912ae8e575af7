// What this machine itself costs per data frame, with no uploader involved:
// 4102 bytes written to a pseudo-terminal, a 4-byte answer from a thread on
// the other side, then a 10 ms pause. The benchmark compares boardflash's
// overhead per frame with this floor.
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void readExactly(int fd, std::size_t n) {
    char buffer[8192];
    while (n > 0) {
        pollfd ready{fd, POLLIN, 0};
        ::poll(&ready, 1, -1);
        const ssize_t got = ::read(fd, buffer, n < sizeof buffer ? n : sizeof buffer);
        if (got <= 0) {
            std::exit(1);
        }
        n -= static_cast<std::size_t>(got);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 1000;
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    std::thread board([&] {
        for (int i = 0; i < frames; ++i) {
            readExactly(master, 4102);
            [[maybe_unused]] const ssize_t sent = ::write(master, "OK\r\n", 4);
        }
    });
    const std::vector<char> frame(4102, 'x');
    const double start = now();
    for (int i = 0; i < frames; ++i) {
        [[maybe_unused]] const ssize_t sent = ::write(slave, frame.data(), frame.size());
        readExactly(slave, 4);
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
    const double perFrame = (now() - start) / frames - 0.010;
    board.join();
    std::printf("%.0f\n", perFrame * 1e6);
    return 0;
}
