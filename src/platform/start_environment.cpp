/*
 * Copies the process environment when the object is made and hands that copy out through a pointer
 * that lives no longer than the object.
 */
#include "platform/start_environment.h"

namespace koc::platform {
namespace {

const QProcessEnvironment* g_kept = nullptr;  // GUI thread only

}  // namespace

StartEnvironment::StartEnvironment() : kept_(QProcessEnvironment::systemEnvironment()) {
    if (!g_kept) g_kept = &kept_;
}

StartEnvironment::~StartEnvironment() {
    if (g_kept == &kept_) g_kept = nullptr;
}

QProcessEnvironment startedProgramEnvironment() {
    return g_kept ? *g_kept : QProcessEnvironment::systemEnvironment();
}

}  // namespace koc::platform
