#include "locale/app_locale.h"

#include <QCoreApplication>
#include <QDir>

#include "base/app_paths.h"
#include "base/settings.h"
#include "base/settings_keys.h"
#include "locale/text_rows.h"

namespace {

const QString kChinese = QStringLiteral("zh");
const QString kEnglish = QStringLiteral("en");

// Texts that carry the application version in place of %1 once the tables are built.
constexpr const char* kVersionCompletedKeys[] = {"aboutVersion", "aboutSection2Title"};

struct Tables {
    QHash<QString, QString> english;
    QHash<QString, QString> chinese;
};

// The raw tables, converted from the rows once per process and then shared (implicitly, by
// QHash's copy-on-write) by every AppLocale. A later row of the same key replaces the earlier.
const Tables& rawTables() {
    static const Tables tables = [] {
        Tables t;
        for (const auto rows : koc::locale::allTextRows()) {
            for (const auto& row : rows) {
                const QString key = QString::fromLatin1(row.key);
                t.english.insert(key, QString::fromUtf8(row.english));
                t.chinese.insert(key, QString::fromUtf8(row.chinese));
            }
        }
        return t;
    }();
    return tables;
}

// The text that says where the log is kept names the folder this program writes it to.
constexpr char kLogFolderCompletedKey[] = "aboutSection3Body";

void completeVersionTexts(QHash<QString, QString>& table, const QString& version) {
    for (const char* key : kVersionCompletedKeys) {
        const auto it = table.find(QString::fromLatin1(key));
        if (it != table.end()) *it = it->arg(version);
    }
}

// The log's folder as the user would type it: the home folder written as "~".
QString logFolderText() {
    const QString folder = QDir::cleanPath(koc::appLocalDataFolder());
    const QString home = QDir::cleanPath(QDir::homePath());
    if (folder.startsWith(home + u'/')) return QStringLiteral("~") + folder.mid(home.size());
    return QDir::toNativeSeparators(folder);
}

void completeLogFolderText(QHash<QString, QString>& table, const QString& folder) {
    const auto it = table.find(QString::fromLatin1(kLogFolderCompletedKey));
    if (it != table.end()) *it = it->arg(folder);
}

}  // namespace

AppLocale::AppLocale(QObject* parent) : QObject(parent) {
    {
        const auto settings = koc::openAppSettings();
        language_ = normalizeLanguage(
            settings->value(koc::settingskey::kLocaleLanguage, kChinese).toString());
    }
    const Tables& raw = rawTables();
    englishTexts_ = raw.english;
    chineseTexts_ = raw.chinese;
    const QString version = QCoreApplication::applicationVersion();
    completeVersionTexts(englishTexts_, version);
    completeVersionTexts(chineseTexts_, version);
    const QString logFolder = logFolderText();
    completeLogFolderText(englishTexts_, logFolder);
    completeLogFolderText(chineseTexts_, logFolder);
}

AppLocale::~AppLocale() = default;

QString AppLocale::normalizeLanguage(const QString& value) {
    return value == kChinese ? kChinese : kEnglish;
}

void AppLocale::setLanguage(const QString& value) {
    const QString next = normalizeLanguage(value);
    if (next == language_) return;
    language_ = next;
    {
        const auto settings = koc::openAppSettings();
        settings->setValue(koc::settingskey::kLocaleLanguage, language_);
        settings->sync();
    }
    emit languageChanged();
}

QString AppLocale::s(const QString& key, const QString& lang) const {
    const QHash<QString, QString>& table = lang == kChinese ? chineseTexts_ : englishTexts_;
    const auto it = table.constFind(key);
    return it == table.constEnd() ? key : *it;
}

QString AppLocale::lookup(const QString& key) {
    // A fresh object reads the stored language anew. The rows are converted only once per
    // process; each call costs one settings read and the copy of the two tables.
    const AppLocale current;
    return current.s(key, current.language());
}
