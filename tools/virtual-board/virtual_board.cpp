#include "virtual_board.h"

#include <filesystem>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "faults.h"
#include "frame_reader.h"
#include "loader.h"
#include "pty.h"

namespace vboard {

using detail::Fd;
using detail::throwOsError;

namespace {

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) throwOsError("open " + path);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwOsError("write " + path);
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

struct VirtualBoard::Impl {
    Impl(Script s, detail::Pty made);
    ~Impl() { stop(); }

    void stop();
    void serve();
    void loop();
    void received(const std::uint8_t* data, std::size_t size);
    void handle(const std::vector<std::uint8_t>& raw);
    void send(const std::string& bytes);
    void hostHungUp();
    bool pause(double seconds);

    template <class Pred>
    bool waitFor(double seconds, Pred pred) {
        std::unique_lock lock(mu);
        const std::chrono::duration<double> limit(std::clamp(seconds, 0.0, 1e6));
        return changed.wait_for(lock, limit, pred);
    }

    Script script;
    detail::Loader loader;  // guarded by mu
    detail::Pty pty;
    // Held until the host's first byte: while any slave fd is open the master
    // reports no hangup, so a later hangup means the host closed the port.
    Fd slave;
    Fd wake;  // eventfd, never drained: once stop() writes it, every poll returns at once
    detail::FrameReader reader;
    bool linked = false;
    bool over = false;  // board thread only: vanished, or the port can never be opened again
    std::optional<detail::FaultDice> dice;  // board thread only: while faults strike

    mutable std::mutex mu;
    std::condition_variable changed;
    std::vector<std::uint8_t> wireBytes;
    std::vector<Frame> frameLog;
    bool endAnswered = false;
    bool hostClosed = false;
    bool ended = false;
    std::string failure;

    std::mutex stopMu;
    std::thread thread;
};

VirtualBoard::Impl::Impl(Script s, detail::Pty made)
    : script(std::move(s)),
      loader(script),
      pty(std::move(made)),
      slave(detail::openSlaveRaw(pty.slavePath)),
      wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake.valid()) throwOsError("eventfd");
    if (script.faults) dice.emplace(script.faults->seed, script.faults->rates);
    const std::string& link = script.linkPath;
    if (!link.empty()) {
        struct stat st {};
        if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(link.c_str());  // left by a killed run
        if (::symlink(pty.slavePath.c_str(), link.c_str()) != 0) throwOsError("symlink " + link);
        linked = true;
    }
    try {
        std::lock_guard lock(mu);  // serve() waits for `thread` to be assigned before it may compare ids
        thread = std::thread([this] { serve(); });
    } catch (...) {
        if (linked) ::unlink(link.c_str());
        throw;
    }
}

void VirtualBoard::Impl::stop() {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
    // From a callback on the board thread: joining itself would deadlock; the
    // loop ends as soon as the callback returns, and the owner joins later.
    if (std::this_thread::get_id() == thread.get_id()) return;
    std::lock_guard lock(stopMu);
    if (thread.joinable()) thread.join();
    slave.reset();
    pty.master.reset();
    if (linked) ::unlink(script.linkPath.c_str());
    linked = false;
}

void VirtualBoard::Impl::serve() {
    { std::lock_guard lock(mu); }
    try {
        loop();
    } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        failure = e.what();
    }
    std::lock_guard lock(mu);
    ended = true;
    changed.notify_all();
}

void VirtualBoard::Impl::loop() {
    std::array<std::uint8_t, 8192> buffer;
    while (!over) {
        pollfd fds[2] = {{pty.master.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throwOsError("poll");
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) != 0) {
            // Bytes the host wrote just before closing are still delivered
            // before the read reports EIO.
            const ssize_t n = ::read(pty.master.get(), buffer.data(), buffer.size());
            if (n > 0) {
                received(buffer.data(), static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n < 0 && errno != EIO) throwOsError("read " + pty.slavePath);
        } else if ((fds[0].revents & (POLLHUP | POLLERR)) == 0) {
            continue;
        }
        hostHungUp();
    }
}

void VirtualBoard::Impl::hostHungUp() {
    if (slave.valid()) throw std::runtime_error("unexpected hangup on " + pty.slavePath);
    reader.clear();  // a frame cut short by the close can never complete
    {
        std::lock_guard lock(mu);
        hostClosed = true;
        changed.notify_all();
    }
    // Hold the port again: it silences the hangup (poll would spin on it) and
    // lets a later session on the same board begin.
    try {
        slave = detail::openSlaveRaw(pty.slavePath);
    } catch (const std::system_error& e) {
        // Without CAP_SYS_ADMIN, the exclusive mode (TIOCEXCL) the host set
        // outlives its close on a pty: nobody can open the port again, so
        // serving is over, and that is no fault.
        if (e.code() != std::errc::device_or_resource_busy) throw;
        over = true;
    }
}

// False when the board is stopped meanwhile.
bool VirtualBoard::Impl::pause(double seconds) {
    pollfd fd{wake.get(), POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        const int n = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (n > 0) return false;
        if (n < 0 && errno != EINTR) throwOsError("poll");
    }
}

void VirtualBoard::Impl::received(const std::uint8_t* data, std::size_t size) {
    std::unique_lock lock(mu);
    if (slave.valid()) {
        slave.reset();
        hostClosed = false;  // a new session: its own close is what waitClosed waits for
    }
    wireBytes.insert(wireBytes.end(), data, data + size);
    lock.unlock();

    reader.feed(data, size);
    while (!over) {
        const auto raw = reader.next();
        if (!raw) break;
        handle(*raw);
    }
}

void VirtualBoard::Impl::handle(const std::vector<std::uint8_t>& raw) {
    Frame frame = detail::decode(raw);
    std::string selector;
    {
        std::lock_guard lock(mu);
        selector = loader.selectorFor(frame);
        frameLog.push_back(frame);
    }
    if (script.onFrame) script.onFrame(selector);
    if (!script.presentPath.empty()) {
        std::error_code error;
        if (!std::filesystem::exists(script.presentPath, error)) {
            *script.runningImage = false;  // taken off the pins
            return;
        }
        if (*script.runningImage) return;  // the new image runs; the loader is gone
    }

    detail::FaultPlan plan;
    if (dice) {
        plan = dice->next();
        if (script.onFault) script.onFault(selector, plan.describe());
    }
    if (plan.stall > 0 && !pause(plan.stall)) return;

    detail::Decision decision;
    std::vector<std::uint8_t> image;
    const bool endTaken = [&] {
        std::lock_guard lock(mu);
        // What a fault puts in the answer's place is never OK, so the frame
        // is not kept.
        if (plan.vanish) {
            decision = {std::nullopt, true};
        } else if (plan.garbage) {
            decision = {*plan.garbage};
        } else if (plan.refuse) {
            decision = {"NO\r\n"};
        } else {
            decision = loader.answer(frame, selector);
        }
        if (!decision.taken || frame.type != detail::kEnd) return false;
        image = loader.image();
        return true;
    }();
    // Written before the OK goes out, so the file is there once the host sees it.
    if (endTaken && !script.imagePath.empty()) writeFile(script.imagePath, image);
    if (endTaken && !script.presentPath.empty()) *script.runningImage = true;

    if (decision.vanish) {
        // The host's reads now end (EOF/EIO), as when a board is unplugged.
        pty.master.reset();
        slave.reset();
        over = true;
    } else if (decision.reply) {
        for (const detail::Piece& piece : detail::delivery(plan, *decision.reply)) {
            if (piece.pause > 0 && !pause(piece.pause)) return;
            send(piece.bytes);
        }
    }
    if (script.onAnswer) script.onAnswer(Exchange{selector, raw, decision.reply});

    // Waiters care only about the end of the session; waking them for every
    // frame would cost the host a context switch per frame.
    std::lock_guard lock(mu);
    if (loader.finished() != endAnswered) {
        endAnswered = loader.finished();
        changed.notify_all();
    }
}

void VirtualBoard::Impl::send(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(pty.master.get(), bytes.data() + done, bytes.size() - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EIO) return;  // the host is gone; the loop sees the hangup next
        if (errno != EAGAIN) throwOsError("write " + pty.slavePath);
        pollfd fds[2] = {{pty.master.get(), POLLOUT, 0}, {wake.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) throwOsError("poll");
        if (fds[1].revents != 0 || (fds[0].revents & (POLLHUP | POLLERR)) != 0) return;
    }
}

VirtualBoard::VirtualBoard(Script script) : impl_(std::make_unique<Impl>(std::move(script), detail::openPty())) {}

VirtualBoard::VirtualBoard(Script script, int master)
    : impl_(std::make_unique<Impl>(std::move(script), detail::adoptPty(master))) {}
VirtualBoard::~VirtualBoard() = default;

const std::string& VirtualBoard::portPath() const { return impl_->pty.slavePath; }

std::vector<std::uint8_t> VirtualBoard::wire() const {
    std::lock_guard lock(impl_->mu);
    return impl_->wireBytes;
}

std::vector<Frame> VirtualBoard::frames() const {
    std::lock_guard lock(impl_->mu);
    return impl_->frameLog;
}

std::vector<std::uint8_t> VirtualBoard::image() const {
    std::lock_guard lock(impl_->mu);
    return impl_->loader.image();
}

std::optional<std::uint32_t> VirtualBoard::announcedSize() const {
    std::lock_guard lock(impl_->mu);
    return impl_->loader.announcedSize();
}

bool VirtualBoard::finished() const {
    std::lock_guard lock(impl_->mu);
    return impl_->loader.finished();
}

std::optional<termios> VirtualBoard::lineSettings() const {
    termios settings{};
    if (!impl_->pty.master.valid() || ::tcgetattr(impl_->pty.master.get(), &settings) != 0) return std::nullopt;
    return settings;
}

bool VirtualBoard::waitFinished(double seconds) {
    return impl_->waitFor(seconds, [this] { return impl_->endAnswered || impl_->hostClosed || impl_->ended; });
}

bool VirtualBoard::waitClosed(double seconds) {
    return impl_->waitFor(seconds, [this] { return impl_->hostClosed || impl_->ended; });
}

std::string VirtualBoard::error() const {
    std::lock_guard lock(impl_->mu);
    return impl_->failure;
}

void VirtualBoard::inject(const std::string& bytes) { impl_->send(bytes); }

void VirtualBoard::stop() { impl_->stop(); }

}  // namespace vboard
