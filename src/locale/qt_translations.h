#pragma once
// Qt's own texts (standard buttons, the labels of Qt Quick's file dialog, ...) in the
// interface language: with Chinese selected, Qt's Chinese catalogue from the system's
// translations folder is installed in the application; with English it is removed again, Qt's
// texts being English at their source. The catalogue follows every switch of AppLocale; Qt
// texts made after a switch (a dialog opened later) read the new language.
//
// main creates one after AppLocale and destroys it before AppLocale. Thread affinity: GUI
// thread only, like AppLocale.

#include <QObject>
#include <QString>
#include <QTranslator>

class AppLocale;

class QtTranslations : public QObject {
    Q_OBJECT

public:
    // The system's folder of Qt catalogues (QLibraryInfo's TranslationsPath).
    static QString systemFolder();

    // Installs the catalogue of `locale`'s language now and follows its changes. `folder`
    // holds the catalogues ("qt_zh_CN.qm" and the ones it names). `locale` must outlive this.
    explicit QtTranslations(AppLocale& locale, QString folder = systemFolder());
    // Removes the catalogue from the application.
    ~QtTranslations() override;

    // A catalogue is installed (Chinese selected and found).
    bool installed() const { return installed_; }

private:
    void apply();

    AppLocale& locale_;
    const QString folder_;
    QTranslator translator_;
    bool installed_ = false;
};
