// SessionViewModel: the control session's side until the session object is wired in.
#include "ui/qt/sessionviewmodel.h"

bool SessionViewModel::hasControlSession() const { return false; }
void SessionViewModel::sendKeyFrameRequest(std::uint32_t) {}
