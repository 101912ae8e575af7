#include <windows.h>
#include <process.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "os/thread.h"

namespace boardflash {

struct Thread::State {
    HANDLE handle = nullptr;
};

namespace {

// The work is the thread's own: it outlives a detached Thread.
unsigned __stdcall runWork(void* given) {
    const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(given));
    (*work)();
    return 0;
}

void joined(Thread::State* state) {
    ::WaitForSingleObject(state->handle, INFINITE);
    ::CloseHandle(state->handle);
    delete state;
}

}  // namespace

Thread::Thread(std::function<void()> work, std::size_t stackBytes) {
    auto state = std::make_unique<State>();
    auto owned = std::make_unique<std::function<void()>>(std::move(work));
    // The size is the stack's reservation of address space, not a commit.
    const std::uintptr_t handle = ::_beginthreadex(nullptr, static_cast<unsigned>(stackBytes), runWork, owned.get(),
                                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) {
        throw std::system_error(errno, std::generic_category(), "cannot start a thread");
    }
    owned.release();  // now the thread's
    state->handle = reinterpret_cast<HANDLE>(handle);
    state_ = {state.release(), joined};
}

void Thread::join() {
    state_.reset();
}

void Thread::detach() {
    if (state_) {
        ::CloseHandle(state_->handle);
        delete state_.release();
    }
}

}  // namespace boardflash
