#pragma once
// What the checker's and the installer's requests have in common. GUI thread.

#include <QNetworkRequest>
#include <QPointer>
#include <QString>
#include <QUrl>

class QNetworkReply;

namespace koc {

// A GET request over HTTP/1.1 with the given redirect policy, transfer timeout (no data for
// that long aborts the transfer) and user agent.
QNetworkRequest makeFeedRequest(const QUrl& url, QNetworkRequest::RedirectPolicy policy, int transferTimeoutMs,
                                const QString& userAgent);

// Aborts the running reply and schedules it for deletion. `running` is cleared first, because
// abort() emits finished at once and the finished handlers must see a reply that is no longer
// the running one.
void abortRunningReply(QPointer<QNetworkReply>& running);

}  // namespace koc
