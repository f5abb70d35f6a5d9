#pragma once
// The coordination service's operations: the REST paths the account provider names, their
// cloud-function operation names and args, and the service's stable error codes. Pure
// functions; any thread.

#include <QByteArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QUrlQuery>

namespace koc::crossnet {

// Maps a method, a REST path (with or without the leading "/", optionally with a query) and a
// body (null: {}) to an operation and its args. False, leaving `op` and `args` alone, when no
// operation matches.
bool opForRestPath(const QByteArray& method, const QString& path, const QJsonObject* body, QString& op,
                   QJsonObject& args);

// Every key of `query` is in `allowed` and none occurs twice.
bool hasOnlyAllowedQueryKeys(const QUrlQuery& query, const QSet<QString>& allowed);

// `body` with "connectionId" set to `connectionId`.
QJsonObject withConnectionId(QJsonObject body, const QString& connectionId);

// One of the service's 39 stable error codes, compared exactly.
bool isKnownErrorCode(const QString& code);

// An identifier the service hands out that the client puts into a request path (a login id,
// a connection id, a device id): 1 to 128 of A-Z, a-z, 0-9, '_' and '-'. Anything else would
// let the service's text change which path is requested.
bool isValidServiceId(const QString& id);

}  // namespace koc::crossnet
