#include "session/tls_threading.h"

#include <mbedtls/config.h>
#include <mbedtls/threading.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <shared_mutex>

namespace koc::session {

void srwMutexInit(SrwMutex* mutex) {
    if (!mutex) return;
    mutex->lock = nullptr;
    mutex->valid = 0;
    mutex->lock = new (std::nothrow) std::shared_mutex;
    if (mutex->lock) mutex->valid = 1;
}

void srwMutexFree(SrwMutex* mutex) {
    if (!mutex) return;
    if (mutex->valid && mutex->lock) delete mutex->lock;
    mutex->lock = nullptr;
    mutex->valid = 0;
}

int srwMutexLock(SrwMutex* mutex) {
    if (!mutex || !mutex->valid || !mutex->lock) return MBEDTLS_ERR_THREADING_MUTEX_ERROR;
    mutex->lock->lock();
    return 0;
}

int srwMutexUnlock(SrwMutex* mutex) {
    if (!mutex || !mutex->valid || !mutex->lock) return MBEDTLS_ERR_THREADING_MUTEX_ERROR;
    mutex->lock->unlock();
    return 0;
}

#if defined(MBEDTLS_THREADING_ALT)
// With the alternative layer the library's mutex type is ours (its threading_alt.h names
// SrwMutex's layout), so the functions are installed as they are.
static_assert(sizeof(mbedtls_threading_mutex_t) == sizeof(SrwMutex));
namespace {
void altInit(mbedtls_threading_mutex_t* m) { srwMutexInit(reinterpret_cast<SrwMutex*>(m)); }
void altFree(mbedtls_threading_mutex_t* m) { srwMutexFree(reinterpret_cast<SrwMutex*>(m)); }
int altLock(mbedtls_threading_mutex_t* m) { return srwMutexLock(reinterpret_cast<SrwMutex*>(m)); }
int altUnlock(mbedtls_threading_mutex_t* m) { return srwMutexUnlock(reinterpret_cast<SrwMutex*>(m)); }
// Frees the global mutexes that mbedtls_threading_set_alt initialised, in the same order.
void releaseMbedtlsThreading() { mbedtls_threading_free_alt(); }
}  // namespace

bool installMbedtlsThreading() {
    static std::once_flag once;
    std::call_once(once, [] {
        // set_alt also initialises the library's global mutexes; they must not be
        // initialised again here.
        mbedtls_threading_set_alt(altInit, altFree, altLock, altUnlock);
        std::atexit(releaseMbedtlsThreading);
    });
    return true;
}
#else
bool installMbedtlsThreading() { return false; }
#endif

}  // namespace koc::session
