#pragma once
// What the clipboard-text exchange needs that is no controller state: digests, transfer ids, the
// acknowledgement bodies and the failure notice. Pure functions (the id counter is atomic);
// any thread.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>
#include <string_view>

namespace koc {

// SHA-256 of the text's UTF-8 bytes as 64 lower-case hexadecimal characters.
QString sha256HexOfUtf8(const QString& text);

// The next id of a posted clipboard text: "1" for the first of the run, then counting up,
// never reused across connections.
std::string nextClipTextId();

// CLIPTEXT_ACK bodies: {"id":..,"state":"applied"} or {"id":..,"state":"error","reason":..}.
// The id is written with the JSON writer's quoting.
std::string clipTextAppliedBody(std::string_view id);
std::string clipTextErrorBody(std::string_view id, std::string_view reason);

// The limit shown when the device announced none.
inline constexpr std::uint32_t kDefaultClipTextLimit = 65536;

// What the user is told when a clipboard text could not be synchronised: a text key and its
// hint arguments, which the user interface formats and looks up.
struct ClipTextFailureNotice {
    QString key;
    QStringList hintArgs;
};

// `limit` is the session's negotiated limit (0: none announced, shown as 65536). A reason word
// without a text of its own (a device may send any word) is shown as "unknown".
ClipTextFailureNotice clipTextFailureNotice(const QString& reason, std::int32_t outgoingSize,
                                            std::uint32_t limit);

}  // namespace koc
