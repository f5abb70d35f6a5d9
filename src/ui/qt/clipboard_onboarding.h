#pragma once
// Whether the first-run clipboard guide (copying files and text between this PC and the
// device) still has to be shown. main creates one after AppLocale and publishes it to QML as
// "clipboardOnboarding"; the main window shows the guide while `required` is true and calls
// markShown() when the guide opens.
//
// The state lives in the settings key "onboarding/clipboardPasteRevision" (int, default 0):
// the guide is required while the stored value is below 2, and showing it stores 2. Every
// access opens a fresh settings object; only the flag is kept. GUI thread only.

#include <QObject>
#include <QString>
#include <memory>

class QSettings;

class ClipboardOnboarding : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool required READ required NOTIFY requiredChanged)

public:
    // `settingsPath` empty: the program's settings file; otherwise an INI file of its own.
    explicit ClipboardOnboarding(const QString& settingsPath = QString(), QObject* parent = nullptr);

    bool required() const { return required_; }

    // Stores the shown revision once; clears `required` for the rest of the run even when the
    // store refuses the write (the next run then shows the guide again).
    Q_INVOKABLE void markShown();

signals:
    void requiredChanged();

private:
    std::unique_ptr<QSettings> openSettings() const;

    QString settingsPath_;
    bool required_ = true;
};
