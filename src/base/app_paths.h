#pragma once
// Where the program keeps its per-user files other than the settings.

#include <QString>

namespace koc {

// The application's local data folder (Qt's AppLocalDataLocation: with the organisation and
// application names "KoWinClient", <XDG data home>/KoWinClient/KoWinClient), or the
// executable's folder when that cannot be determined. Not created here. Needs the
// application object and its names; GUI thread at start-up.
QString appLocalDataFolder();

}  // namespace koc
