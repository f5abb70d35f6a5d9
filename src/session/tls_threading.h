#pragma once
// Mutex functions for a TLS library built with its alternative threading layer, and their
// installer. The mutex is a heap-allocated reader/writer lock used exclusively only.
//
// Where the library brings its own threading layer (this machine's build uses pthreads),
// installation does nothing: the library's mutexes already work and its global mutexes are
// already initialised, and initialising them twice would leak or corrupt them.

#include <shared_mutex>

namespace koc::session {

struct SrwMutex {
    std::shared_mutex* lock = nullptr;
    int valid = 0;  // 1 when `lock` exists
};

// No-op for null. Allocation failure leaves the mutex invalid.
void srwMutexInit(SrwMutex* mutex);
// No-op for null; safe to call twice.
void srwMutexFree(SrwMutex* mutex);
// The library's mutex error (-0x1E) for a null, invalid or uninitialised mutex, else 0.
int srwMutexLock(SrwMutex* mutex);
int srwMutexUnlock(SrwMutex* mutex);

// Installs the functions above (and through them the library's global mutexes) once per
// process, registering their release at exit. Thread-safe; every user of the TLS library
// calls it before its first TLS, generator or key operation. Returns true when this build
// of the library needed them.
bool installMbedtlsThreading();

}  // namespace koc::session
