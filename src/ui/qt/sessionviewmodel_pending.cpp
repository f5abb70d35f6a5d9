// SessionViewModel: members whose behaviour arrives with the parts of the program they drive.
// Until then each keeps the state it reports at its default.
#include "ui/qt/sessionviewmodel.h"


void SessionViewModel::togglePrimaryWindowFullscreen() {}
