// A thread with a stack of the size asked for. The system's default (8 MiB
// of address space on Linux) times a thread per board and one per port's
// drain exhausts a limited address space (ulimit -v) long before memory runs
// out; the work done on these threads needs a few hundred KiB.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace boardflash {

// Stacks of the program's own threads: an upload (the protocol, the
// report's sinks, a record's insert) and a port's drain (one blocking call).
inline constexpr std::size_t uploadStackBytes = 256 * 1024;
inline constexpr std::size_t drainStackBytes = 64 * 1024;

class Thread {
public:
    Thread() = default;
    // Starts `work` at once. Throws std::system_error when the system gives
    // no thread (or no memory for one). An exception `work` lets out ends the
    // process: the work catches its own.
    Thread(std::function<void()> work, std::size_t stackBytes);
    Thread(Thread&& other) noexcept = default;
    Thread& operator=(Thread&& other) noexcept = default;  // joins the thread it held
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Joins a thread that is still joinable: never the abort of std::thread.
    ~Thread() = default;

    bool joinable() const { return state_ != nullptr; }
    void join();
    // Left to end on its own; what it uses must outlive it.
    void detach();

    struct State;  // the system's handle, per platform

private:
    // Releasing it joins the thread.
    std::unique_ptr<State, void (*)(State*)> state_{nullptr, nullptr};
};

}  // namespace boardflash
