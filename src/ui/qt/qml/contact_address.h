#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace koc::ui {

// The maintainers' contact address for the About and Help windows, and the one way QML puts it
// on the system clipboard (no context property reaches the clipboard). GUI thread only.
class ContactAddress : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString text READ text CONSTANT)

public:
    explicit ContactAddress(QObject* parent = nullptr);

    QString text() const;

    // Puts the address on the clipboard as plain text.
    Q_INVOKABLE void copy() const;
};

}  // namespace koc::ui
