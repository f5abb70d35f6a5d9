#pragma once
// How the program starts a thread: startThread(f, args...) is std::thread(f, args...) whose
// thread first takes an alternate signal stack of its own, so that a stack overflow there is
// still written to the crash dump (platform/crash_handler.h). Every thread of the program is
// started through it; std::thread is never constructed with a body elsewhere. A worker whose
// thread should be told apart from the others names it with nameThisThread.

#include <functional>
#include <thread>
#include <utility>

#include "platform/crash_handler.h"

namespace koc::platform {

// The arguments are decayed and moved into the thread exactly as std::thread does; a failure
// to start throws std::system_error as std::thread does. Any thread may call it.
template <class F, class... Args>
[[nodiscard]] std::thread startThread(F&& body, Args&&... args) {
    return std::thread([body = std::forward<F>(body), ... args = std::forward<Args>(args)]() mutable {
        armCrashStackOnThisThread();
        std::invoke(std::move(body), std::move(args)...);
    });
}

// Names the calling thread as debuggers, crash reports and the process's task list show it;
// the name is cut to 15 bytes. Any thread, for itself only.
void nameThisThread(const char* name);

}  // namespace koc::platform
