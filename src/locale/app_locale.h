#pragma once
// The texts of the user interface in Chinese ("zh") or English ("en"), looked up by key.
//
// main creates one instance with no parent, before the QML engine, and publishes it as the
// context property "AppLocale". QML writes every text as AppLocale.s(key, AppLocale.language):
// reading the property makes the binding depend on languageChanged, so a language switch
// re-evaluates every text on screen at once. Native code calls the static lookup() instead,
// which follows the language stored in the settings at the moment of the call.
//
// Thread affinity: GUI thread only (QML and every native caller run there). The object holds
// no locks; its tables never change after construction.

#include <QHash>
#include <QObject>
#include <QString>

class AppLocale : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)

public:
    // Reads "locale/language" (default "zh") and fills both tables. The application version
    // must already be set: "aboutVersion" and "aboutSection2Title" are completed with it, and
    // "aboutSection3Body" with the folder of the log file.
    // Emits nothing and writes nothing.
    explicit AppLocale(QObject* parent = nullptr);
    ~AppLocale() override;

    // Always exactly "zh" or "en".
    QString language() const { return language_; }

    // Exactly "zh" selects Chinese, any other value English. On a real change the member is
    // set, the setting stored and synced, and only then languageChanged emitted, so a handler
    // that reads the setting (a native lookup) already sees the new value. A failed store is
    // not reported: the change stands for this run.
    void setLanguage(const QString& value);

    // The text of `key` in the table that `lang` selects ("zh" exactly: Chinese; anything
    // else: English), or `key` itself when that table has no entry. Placeholders are left for
    // the caller to fill with arg(). No side effects; the object's own language is not used.
    Q_INVOKABLE QString s(const QString& key, const QString& lang) const;

    // The text of `key` in the language stored under "locale/language" now, or `key` itself.
    // The result is a finished string: it keeps that language when the language changes
    // later. Called on events only (a status change, a failure, the start of a receive).
    static QString lookup(const QString& key);

    // "zh" for exactly "zh" (whole string, case-sensitive), "en" for everything else.
    static QString normalizeLanguage(const QString& value);

signals:
    // After each real change of `language`, never at construction.
    void languageChanged();

private:
    QString language_;
    QHash<QString, QString> englishTexts_;
    QHash<QString, QString> chineseTexts_;
};
