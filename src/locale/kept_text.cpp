/*
 * Keeps a text as a recipe and turns it into a string only on reading. The factories set either a
 * key or a fixed string, and arg() collects values in placeholder order on copies. text() then
 * looks up the key and puts each value in place, calling itself for values that are kept texts
 * too. Nothing is cached, so two readings of one object can differ after a language switch.
 */
#include "locale/kept_text.h"

#include "locale/app_locale.h"

// An empty `key` gives a text that reads as empty, because text() takes an empty key_ as the mark
// of a verbatim text.
KeptText KeptText::key(const QString& key) {
    KeptText kept;
    kept.key_ = key;
    return kept;
}

KeptText KeptText::verbatim(const QString& text) {
    KeptText kept;
    kept.verbatim_ = text;
    return kept;
}

// Works on a copy, so a shared base text can be filled several times with different values. The
// position in args_ decides the placeholder: the first call fills %1, the second %2.
KeptText KeptText::arg(const KeptText& value) const {
    KeptText filled = *this;
    filled.args_.append(value);
    return filled;
}

QString KeptText::text() const {
    // Arguments added to a verbatim text are not used here, so a "%1" inside it stays as written.
    // They still count in operator==.
    if (key_.isEmpty()) return verbatim_;
    const QString sentence = AppLocale::lookup(key_);
    if (args_.isEmpty()) return sentence;
    QString out;
    out.reserve(sentence.size());
    for (qsizetype i = 0; i < sentence.size(); ++i) {
        const QChar c = sentence.at(i);
        // A placeholder is '%' and one digit from 1 to 9, so "%12" reads as %1 followed by a plain
        // "2". The length test comes first to keep a '%' at the end of the sentence from reading
        // past it.
        if (c == QLatin1Char('%') && i + 1 < sentence.size() && sentence.at(i + 1) >= QLatin1Char('1') &&
            sentence.at(i + 1) <= QLatin1Char('9')) {
            // "%1" gives index 0. With one argument, "%2" gives index 1, fails the test below and
            // is copied as it stands.
            const int index = sentence.at(i + 1).unicode() - '1';
            if (index < args_.size()) {
                out += args_.at(index).text();
                // Steps over the digit; the loop's own increment then moves to the character after
                // it. The inserted text goes straight to `out` and is not scanned again.
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// Compares the recipe, not the sentence it reads as: two keys with the same wording are unequal,
// and a language switch does not change the result. The arguments are compared in order, each by
// this same operator.
bool KeptText::operator==(const KeptText& other) const {
    return key_ == other.key_ && verbatim_ == other.verbatim_ && args_ == other.args_;
}
