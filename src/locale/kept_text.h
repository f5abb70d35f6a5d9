#pragma once
// A text the program keeps to show later (a status, a notice): its key and its arguments
// rather than a finished sentence, so that every reading looks the sentence up in the
// language stored at that moment and a kept text follows a language switch like the texts
// the user interface looks up itself.
//
// Arguments are kept texts themselves (a reason key, say) or verbatim strings (a number, a
// message the device wrote). Filling is done in one pass, so an argument that holds "%2"
// keeps it. Value type; GUI thread only, like the lookup it calls.

#include <QString>
#include <QVector>

class KeptText {
public:
    KeptText() = default;

    // The text of `key`, looked up when read.
    static KeptText key(const QString& key);
    // `text` as it stands, in every language.
    static KeptText verbatim(const QString& text);

    // This text with its next placeholder (%1, then %2, ...) filled by `value`.
    KeptText arg(const KeptText& value) const;
    KeptText arg(const QString& value) const { return arg(verbatim(value)); }

    bool isEmpty() const { return key_.isEmpty() && verbatim_.isEmpty(); }
    // The sentence in the language stored now (AppLocale::lookup), arguments filled in.
    QString text() const;

    bool operator==(const KeptText& other) const;
    bool operator!=(const KeptText& other) const { return !(*this == other); }

private:
    QString key_;       // empty for a verbatim text
    QString verbatim_;  // the text of a verbatim text
    QVector<KeptText> args_;
};
