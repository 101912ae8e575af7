#include <limits.h>
#include <pthread.h>

#include <system_error>

#include "os/thread.h"

namespace boardflash {

struct Thread::State {
    pthread_t handle{};
};

namespace {

// The work is the thread's own: it outlives a detached Thread.
void* runWork(void* given) {
    const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(given));
    (*work)();
    return nullptr;
}

void joined(Thread::State* state) {
    ::pthread_join(state->handle, nullptr);
    delete state;
}

}  // namespace

Thread::Thread(std::function<void()> work, std::size_t stackBytes) {
    auto state = std::make_unique<State>();
    auto owned = std::make_unique<std::function<void()>>(std::move(work));
    pthread_attr_t attributes;
    if (const int error = ::pthread_attr_init(&attributes); error != 0) {
        throw std::system_error(error, std::generic_category(), "cannot start a thread");
    }
    // Never below the system's least; a size it refuses leaves its default.
    ::pthread_attr_setstacksize(&attributes, stackBytes < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackBytes);
    const int error = ::pthread_create(&state->handle, &attributes, runWork, owned.get());
    ::pthread_attr_destroy(&attributes);
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "cannot start a thread");
    }
    owned.release();  // now the thread's
    state_ = {state.release(), joined};
}

void Thread::join() {
    state_.reset();
}

void Thread::detach() {
    if (state_) {
        ::pthread_detach(state_->handle);
        delete state_.release();
    }
}

}  // namespace boardflash
