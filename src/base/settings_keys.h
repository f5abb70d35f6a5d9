#pragma once
// Every key of the settings file, in one place. Keys are "group/key" in lower camel case;
// the comment gives the value and the default the readers apply.

namespace koc::settingskey {

inline constexpr char kConnectionLastHost[] = "connection/lastHost";  // text; empty: "127.0.0.1"
inline constexpr char kConnectionLastPort[] = "connection/lastPort";  // text; empty: "8888"
inline constexpr char kVideoPreferHevc[] = "video/preferHevc";        // bool, false
inline constexpr char kUiDualScreenEnabled[] = "ui/dualScreenEnabled";  // bool, false
inline constexpr char kLocaleLanguage[] = "locale/language";  // "zh" (default) or "en"
inline constexpr char kUpdateLastDismissedDate[] = "update/lastDismissedDate";  // yyyy-MM-dd
// int, 0; the clipboard guide is required while it is below 2.
inline constexpr char kOnboardingClipboardPasteRevision[] = "onboarding/clipboardPasteRevision";
inline constexpr char kHostLibraryLocalProfiles[] = "hostLibrary/localProfiles";  // JSON text
inline constexpr char kMigrationLegacySettingsImported[] = "migration/legacySettingsImported";
inline constexpr char kCrossnetBackendMode[] = "crossnet/backendMode";  // "localHttp"/"cloudFunction"
inline constexpr char kCrossnetLocalEndpoint[] = "crossnet/localEndpoint";
inline constexpr char kCrossnetCoordinatorUrl[] = "crossnet/coordinatorUrl";
inline constexpr char kCrossnetCloudEndpoint[] = "crossnet/cloudEndpoint";
inline constexpr char kCrossnetBackendEndpoint[] = "crossnet/backendEndpoint";  // only removed
// bool, false: whether the coordinator may fetch gateway authorizations from a development
// gateway on this machine.
inline constexpr char kCrossnetDevGatewayEnabled[] = "crossnet/devGatewayEnabled";
// text, "http://127.0.0.1:18768/_dev/gateway-bearer"; only http on 127.0.0.1 or [::1] with an
// explicit port is used.
inline constexpr char kCrossnetDevGatewayUrl[] = "crossnet/devGatewayUrl";

}  // namespace koc::settingskey
