/*
 * Supplies the contact address from the product constants and copies that same text to the
 * clipboard, doing nothing when there is none.
 */
#include "contact_address.h"

#include <QClipboard>
#include <QGuiApplication>

#include "base/product_values.h"

namespace koc::ui {

ContactAddress::ContactAddress(QObject* parent) : QObject(parent) {}

QString ContactAddress::text() const {
    return QString::fromLatin1(product::kContactEmail);
}

void ContactAddress::copy() const {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text());
}

}  // namespace koc::ui
