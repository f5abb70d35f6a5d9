/*
 * Turns clipboard texts and transfer outcomes into the small values the exchange passes around:
 * digests to compare, ids to match answers, JSON acknowledgement bodies, and a notice key with its
 * arguments.
 */
#include "controller/clipboard/clipboard_text.h"

#include "base/json.h"

#include <QCryptographicHash>

#include <atomic>

namespace koc {

QString sha256HexOfUtf8(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

std::string nextClipTextId() {
    static std::atomic<std::uint64_t> counter{1};
    // fetch_add returns the value before the increment, so concurrent callers still get distinct
    // ids.
    return std::to_string(counter.fetch_add(1));
}

std::string clipTextAppliedBody(std::string_view id) {
    std::string body = "{\"id\":";
    appendJsonQuoted(body, id);
    body += ",\"state\":\"applied\"}";
    return body;
}

std::string clipTextErrorBody(std::string_view id, std::string_view reason) {
    // The literals leave out the quotes around id and reason; appendJsonQuoted has to supply them.
    std::string body = "{\"id\":";
    appendJsonQuoted(body, id);
    body += ",\"state\":\"error\",\"reason\":";
    appendJsonQuoted(body, reason);
    body += '}';
    return body;
}

namespace {

// The reasons the user interface has a text for; anything else a device says is "unknown".
bool isKnownClipReason(const QString& reason) {
    // Matched exactly, case included; each word also becomes the suffix of a clipReason_ key, so a
    // new entry needs a text.
    static const char* const kKnown[] = {"unsupported", "invalidData", "invalidOffset", "incomplete",
                                         "timeout",     "writeFailed", "tooLarge",      "disconnected",
                                         "cancelled",   "unknown"};
    for (const char* known : kKnown) {
        if (reason == QLatin1String(known)) return true;
    }
    return false;
}

}  // namespace

ClipTextFailureNotice clipTextFailureNotice(const QString& reason, std::int32_t outgoingSize,
                                            std::uint32_t limit) {
    const QString size = QString::number(outgoingSize);
    if (reason == QLatin1String("tooLarge")) {
        // With size 70000 and limit 0 the arguments are "70000", "65536" and
        // "clipReason_tooLarge".
        const std::uint32_t shown = limit == 0 ? kDefaultClipTextLimit : limit;
        return {QStringLiteral("clipboardTooLarge"),
                {size, QString::number(shown), QStringLiteral("clipReason_tooLarge")}};
    }
    // An unlisted "diskFull" becomes "clipReason_unknown"; this notice takes two arguments,
    // without the limit.
    const QString shownReason = isKnownClipReason(reason) ? reason : QStringLiteral("unknown");
    return {QStringLiteral("clipboardSyncFailedDetail"), {size, QStringLiteral("clipReason_") + shownReason}};
}

}  // namespace koc
