// A blocking system call (a name lookup, say) that must not hold the program
// past its deadline or past Ctrl-C.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "protocol/port.h"

namespace boardflash {

// Runs `work` on a thread of its own and returns its result, or nothing when
// the deadline comes first; the clock's pauses between looks raise
// Interrupted on Ctrl-C. A call that is still running then is left to end on
// its own, and its result is thrown away.
template <class Work>
auto boundedCall(Work work, const Clock& clock, double deadline) -> std::optional<decltype(work())> {
    using Result = decltype(work());
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
    std::future<Result> result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    constexpr double look = 0.002;  // seconds between looks at the result
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (clock.now() >= deadline) {
            return std::nullopt;
        }
        clock.sleep(look);
    }
    return result.get();
}

}  // namespace boardflash
