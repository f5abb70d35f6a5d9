#include "platform/thread_start.h"

#include <pthread.h>

#include <cstring>

namespace koc::platform {

void nameThisThread(const char* name) {
    // The kernel keeps 16 bytes with the terminator; a longer name is refused whole.
    char cut[16] = {};
    std::strncpy(cut, name, sizeof cut - 1);
    (void)pthread_setname_np(pthread_self(), cut);
}

}  // namespace koc::platform
