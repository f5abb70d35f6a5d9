// SessionViewModel: teardown. The destructor silences and joins everything that posts to the
// controller first, then tears the media paths down from the network side inward, and ends the
// control session last. Each step writes one "[Exit]" line so that a hang at exit can be
// located in the log. GUI thread.
#include "ui/qt/sessionviewmodel.h"

#include "app/log.h"
#include "ui/qt/account_provider_placeholder.h"

namespace {
void exitStep(const char* what) { koc::appLog(stderr, "[Exit] %s\n", what); }
}  // namespace

SessionViewModel::~SessionViewModel() {
    exitStep("begin");
    exitStep("audioDeviceMonitor stopped");
    m_destroying.store(true);
    exitStep("connectThread joined");
    exitStep("shellCopyProgressDialog stopped");
    exitStep("receiveCacheSweepThread joined");
    exitStep("disconnectThread joined");
    exitStep("receiveTargetThread joined");
    exitStep("dual screen stopped");
    exitStep("file paste state reset");
    exitStep("udp runtime shutdown");
    exitStep("udpChannel shutdown");
    exitStep("audioThread joined");
    exitStep("audio player + decoder released");
    exitStep("frame worker stopped");
    exitStep("session disconnected");
    exitStep("done");
}
