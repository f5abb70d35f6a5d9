/*
 * The tests call the mutex functions meant for mbedTLS directly, first on mutexes that must be
 * refused and then under contention from four threads. A mutex is usable only between srwMutexInit
 * and srwMutexFree, and its valid flag marks that span. The last test checks the installation for
 * either build of the library.
 */
#include "session/tls_threading.h"

#include <gtest/gtest.h>

#include <mbedtls/threading.h>

#include <thread>
#include <vector>

namespace koc::session {
namespace {

TEST(TlsThreading, MutexFunctionsGuardAndRefuseInvalidMutexes) {
    SrwMutex never;  // valid flag 0: must fail at once, not block
    EXPECT_EQ(srwMutexLock(&never), MBEDTLS_ERR_THREADING_MUTEX_ERROR);
    EXPECT_EQ(srwMutexUnlock(&never), MBEDTLS_ERR_THREADING_MUTEX_ERROR);
    EXPECT_EQ(srwMutexLock(nullptr), MBEDTLS_ERR_THREADING_MUTEX_ERROR);
    srwMutexInit(nullptr);
    srwMutexFree(nullptr);

    SrwMutex m;
    srwMutexInit(&m);
    ASSERT_EQ(m.valid, 1);
    // Deliberately a plain long: 4 threads times 10000 steps give 40000 only if the lock keeps the
    // increments from overlapping.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                ASSERT_EQ(srwMutexLock(&m), 0);
                ++counter;
                ASSERT_EQ(srwMutexUnlock(&m), 0);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 40000);

    // Free clears the flag as well as the lock, so later use is refused like that of a mutex never
    // initialised.
    srwMutexFree(&m);
    EXPECT_EQ(m.valid, 0);
    EXPECT_EQ(m.lock, nullptr);
    srwMutexFree(&m);  // twice is harmless
    EXPECT_EQ(srwMutexLock(&m), MBEDTLS_ERR_THREADING_MUTEX_ERROR);
}

// The expected answer depends on the build: true only where MBEDTLS_THREADING_ALT asks the program
// to supply the mutex functions.
TEST(TlsThreading, InstalledOnlyWhereTheLibraryLacksItsOwnLayer) {
#if defined(MBEDTLS_THREADING_ALT)
    EXPECT_TRUE(installMbedtlsThreading());
#else
    EXPECT_FALSE(installMbedtlsThreading());
#endif
    EXPECT_EQ(installMbedtlsThreading(), installMbedtlsThreading());  // once per process
}

}  // namespace
}  // namespace koc::session
