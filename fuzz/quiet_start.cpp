// Linked into every fuzzer: keeps a run quiet. The code under fuzz writes its log lines (and
// FFmpeg and Qt theirs) through the C stream `stderr`, which is pointed at /dev/null before the
// first input. libFuzzer took that stream for its own lines before this runs, and the
// sanitizers write their reports to descriptor 2 directly, so a failure still shows in full.
#include <cstdio>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::FILE* sink = std::fopen("/dev/null", "w")) stderr = sink;
    return 0;
}
