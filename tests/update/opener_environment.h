#pragma once
// The real xdg-open in a desktop of the test's own, for as long as the object lives: XDG data
// and config folders that hold no program for any file type until the test registers one, no
// desktop named (so the opener follows the freedesktop rules itself), a display named, no
// session bus, and BROWSER=false so that no web browser of the machine is tried. There xdg-open
// finds nothing for a package and exits with status 3, as on a desktop without a package
// installer. Test thread only.

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <vector>

namespace koc::test {

class OpenerEnvironment {
public:
    OpenerEnvironment() {
        set("XDG_DATA_HOME", dir_.filePath("data"));
        set("XDG_DATA_DIRS", dir_.filePath("none"));
        set("XDG_CONFIG_HOME", dir_.filePath("config"));
        set("XDG_CONFIG_DIRS", dir_.filePath("none"));
        set("DISPLAY", ":9999");
        set("BROWSER", "false");
        set("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                                 "MATE_DESKTOP_SESSION_ID", "WAYLAND_DISPLAY"})
            set(name, {});
    }
    ~OpenerEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->wasSet) qputenv(it->name, it->value);
            else qunsetenv(it->name);
        }
    }
    OpenerEnvironment(const OpenerEnvironment&) = delete;
    OpenerEnvironment& operator=(const OpenerEnvironment&) = delete;

    // Makes a program the default for Debian packages: it records its arguments, one per line,
    // and exits with `exitCode`.
    bool registerPackageInstaller(int exitCode) {
        const QString script = dir_.filePath("installer.sh");
        return write(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\"\nmv \"$0.tmp\" \"$0.args\"\nexit " +
                                 QByteArray::number(exitCode) + "\n",
                     true) &&
               write(dir_.filePath("data/applications/koc-test-installer.desktop"),
                     "[Desktop Entry]\nType=Application\nName=Test installer\nExec=" + script.toLocal8Bit() +
                         " %f\nMimeType=application/vnd.debian.binary-package;\n") &&
               write(dir_.filePath("config/mimeapps.list"),
                     "[Default Applications]\napplication/vnd.debian.binary-package=koc-test-installer.desktop\n");
    }

    // What the registered program was given, once it has run (empty after 20 s without).
    QStringList installerArguments() const {
        QFile args(dir_.filePath("installer.sh.args"));
        const QDeadlineTimer deadline(20000);
        while (!args.exists() && !deadline.hasExpired()) QThread::msleep(10);
        if (!args.open(QIODevice::ReadOnly)) return {};
        return QString::fromLocal8Bit(args.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    // A file that the opener takes for a Debian package (it looks at the bytes).
    QString packageFile() const {
        const QString path = dir_.filePath("kowinclient_1.7.0_amd64.deb");
        write(path, "!<arch>\ndebian-binary   1342177280  0     0     100644  4         `\n2.0\n");
        return path;
    }

private:
    void set(const char* name, const QString& value) {
        saved_.push_back({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
        if (value.isNull()) qunsetenv(name);
        else qputenv(name, value.toLocal8Bit());
    }
    bool write(const QString& path, const QByteArray& bytes, bool executable = false) const {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return false;
        file.close();
        return !executable || file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QTemporaryDir dir_;
    struct Saved {
        const char* name;
        bool wasSet;
        QByteArray value;
    };
    std::vector<Saved> saved_;  // each variable as it was, restored in reverse order
};

}  // namespace koc::test
