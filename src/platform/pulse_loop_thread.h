#pragma once
// The sound server's threaded main loops are threads of the PulseAudio library, not started
// through startThread; this gives such a loop's thread its crash stack all the same.

#include <pulse/pulseaudio.h>

#include "platform/crash_handler.h"

namespace koc::platform {

// Call after pa_threaded_mainloop_new and before pa_threaded_mainloop_start (the loop's API
// may then be used without its lock): the loop thread arms its crash stack on its first turn.
inline void armCrashStackOnLoopThread(pa_threaded_mainloop* loop) {
    pa_mainloop_api_once(
        pa_threaded_mainloop_get_api(loop), [](pa_mainloop_api*, void*) { armCrashStackOnThisThread(); }, nullptr);
}

}  // namespace koc::platform
