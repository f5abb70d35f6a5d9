/*
 * Builds the update requests with HTTP/2 switched off, and ends a running one in an order its
 * handlers can rely on.
 */
#include "app/update/feed_requests.h"

#include <QNetworkReply>

namespace koc {

QNetworkRequest makeFeedRequest(const QUrl& url, QNetworkRequest::RedirectPolicy policy, int transferTimeoutMs,
                                const QString& userAgent) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, policy);
    request.setTransferTimeout(transferTimeoutMs);
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent);
    return request;
}

void abortRunningReply(QPointer<QNetworkReply>& running) {
    // The local copy keeps the reply reachable after the clear. With no reply, or one already
    // deleted, nothing is aborted.
    QNetworkReply* reply = running;
    running = nullptr;
    if (!reply) return;
    reply->abort();
    reply->deleteLater();
}

}  // namespace koc
