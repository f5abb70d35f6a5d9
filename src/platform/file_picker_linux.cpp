/*
 * Shows a QML file dialog inside one of the program's own windows and turns its signals into a
 * single callback. A pick finds a window with a QML engine, creates the dialog item from the
 * embedded source and hands it to a session object. The session then moves from signal to signal:
 * the choice becomes a local path, a save gets its suffix and, if that file exists, the replace
 * question, whose "No" leads back to the dialog. All endings meet in one function, which schedules
 * the deletion of item and session before it calls back.
 */
#include "platform/file_picker.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

namespace koc::platform {
namespace {

// The dialog pair of one pick, created in the window's own engine: the file dialog and the
// question asked before an existing file is replaced. Both report back through signals of the
// root item; the item is parented to the window's content so the question is centred on it.
constexpr char kPickerQml[] = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs

Item {
    id: host
    anchors.fill: parent
    z: 100000

    property bool saveMode: false
    property string filterText
    property string proposedName
    property string replaceTitle
    property string question
    property string yesText
    property string noText
    property bool answered: false

    signal chosen(url file)
    signal cancelled()
    signal replaceAnswered(bool yes)

    // False when the dialog could not be shown (its implementation failed to load).
    function openFileDialog() {
        // Known only once the item is in the window: the dialog's own guess at creation was none.
        fileDialog.parentWindow = host.Window.window
        if (saveMode && proposedName.length > 0)
            fileDialog.selectedFile = fileDialog.currentFolder + "/" + proposedName
        fileDialog.open()
        return fileDialog.visible
    }

    function askReplace() {
        answered = false
        replaceDialog.open()
    }

    FileDialog {
        id: fileDialog
        objectName: "koFilePickerDialog"
        fileMode: host.saveMode ? FileDialog.SaveFile : FileDialog.OpenFile
        // Qt's own dialog labels its accepting button "Open" in both modes; saving says so,
        // in the word (and the installed translation) of Qt's standard Save button.
        acceptLabel: host.saveMode ? qsTranslate("QPlatformTheme", "Save") : ""
        nameFilters: [host.filterText]
        // The replace question is ours, asked after the suffix has been added.
        options: FileDialog.DontConfirmOverwrite
        onAccepted: host.chosen(selectedFile)
        onRejected: host.cancelled()
    }

    Dialog {
        id: replaceDialog
        objectName: "koFilePickerReplaceDialog"
        anchors.centerIn: parent
        modal: true
        title: host.replaceTitle
        closePolicy: Popup.CloseOnEscape
        standardButtons: Dialog.Yes | Dialog.No
        width: Math.min(440, host.width - 40)
        Label {
            width: replaceDialog.availableWidth
            text: host.question
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        onAccepted: {
            host.answered = true
            host.replaceAnswered(true)
        }
        onRejected: {
            host.answered = true
            host.replaceAnswered(false)
        }
        // Escape closes without an answer: the same as No.
        onClosed: if (!host.answered) host.replaceAnswered(false)
        Component.onCompleted: {
            standardButton(Dialog.Yes).text = Qt.binding(() => host.yesText)
            standardButton(Dialog.No).text = Qt.binding(() => host.noText)
        }
    }
}
)";

// The window must have a QML engine because the dialog item is created in it, so a focused window
// without one is passed over in favour of another visible top-level window. Null when none fits.
QQuickWindow* pickerWindow() {
    auto usable = [](QWindow* window) -> QQuickWindow* {
        auto* quick = qobject_cast<QQuickWindow*>(window);
        return quick != nullptr && quick->isVisible() && qmlEngine(quick) != nullptr ? quick : nullptr;
    };
    if (QQuickWindow* focused = usable(QGuiApplication::focusWindow())) return focused;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (QQuickWindow* quick = usable(window)) return quick;
    }
    return nullptr;
}

// The comparison ignores case and needs the whole suffix: with ".ko-hosts.json", "a.KO-Hosts.JSON"
// stays as it is, while "a.json" becomes "a.json.ko-hosts.json".
QString withSuffix(const QString& path, const QString& suffix) {
    if (suffix.isEmpty() || path.endsWith(suffix, Qt::CaseInsensitive)) return path;
    return path + suffix;
}

// The chosen file as an absolute local path, or empty for anything else. A name typed into
// the dialog comes back as a URL without a scheme holding the absolute path.
QString localPath(const QUrl& file) {
    if (file.isLocalFile()) return file.toLocalFile();
    // Cleaning resolves dots and doubled slashes, so "/home/u/../x.json" gives "/home/x.json". A
    // relative path falls through to the empty result, which onChosen reports as Failed.
    if (file.scheme().isEmpty() && QDir::isAbsolutePath(file.path())) return QDir::cleanPath(file.path());
    return {};
}

// One running pick: owns the QML item and calls `done` once, then removes itself.
class PickSession : public QObject {
    Q_OBJECT

public:
    PickSession(FilePickRequest request, FilePickDone done, QQuickItem* host)
        : request_(std::move(request)), done_(std::move(done)), host_(host) {
        // These signals are declared in QML and have no C++ member to point at, hence the
        // connections by signature text. The text must match the QML declarations, with a QML url
        // arriving as QUrl; a mismatch shows up at run time, not when compiling.
        connect(host, SIGNAL(chosen(QUrl)), this, SLOT(onChosen(QUrl)));
        connect(host, SIGNAL(cancelled()), this, SLOT(onCancelled()));
        connect(host, SIGNAL(replaceAnswered(bool)), this, SLOT(onReplaceAnswered(bool)));
        // A window that goes away takes the dialogs with it: the pick then counts as failed.
        connect(host, &QObject::destroyed, this, [this] { finish(FilePickOutcome::Failed, {}); });
    }

    // Kept apart from the constructor so that the session already has its parent when a dialog
    // that fails to show ends the pick at once.
    void start() { openFileDialog(); }

private slots:
    void onChosen(const QUrl& file) {
        const QString local = localPath(file);
        if (local.isEmpty()) {
            finish(FilePickOutcome::Failed, {});
            return;
        }
        // The suffix comes before the existence check, so the question concerns the file that will
        // be returned: for a typed "lab" it is "lab.ko-hosts.json" that is looked up.
        const QString path = request_.save ? withSuffix(local, request_.requiredSuffix) : local;
        if (request_.save && QFileInfo::exists(path)) {
            // The question is answered in a later signal, so the path waits here until
            // onReplaceAnswered takes or clears it.
            pendingPath_ = path;
            host_->setProperty("question", request_.replaceQuestion.arg(QFileInfo(path).fileName()));
            QMetaObject::invokeMethod(host_, "askReplace");
            return;
        }
        finish(FilePickOutcome::Chosen, path);
    }

    void onCancelled() { finish(FilePickOutcome::Cancelled, {}); }

    void onReplaceAnswered(bool yes) {
        if (yes) {
            finish(FilePickOutcome::Chosen, pendingPath_);
            return;
        }
        // The pick goes on after "No": `done_` is still unused, and the reopened dialog starts
        // again with the proposed name, if there is one.
        pendingPath_.clear();
        openFileDialog();
    }

private:
    void openFileDialog() {
        QVariant shown;
        // An untyped QML function returns a QVariant, so the return argument has to name that
        // type. Should the call itself fail, `shown` stays invalid, reads as false and ends the
        // pick as Failed.
        QMetaObject::invokeMethod(host_, "openFileDialog", Q_RETURN_ARG(QVariant, shown));
        if (!shown.toBool()) finish(FilePickOutcome::Failed, {});
    }

    void finish(FilePickOutcome outcome, const QString& path) {
        // An empty `done_` marks a finished pick. The later deletion of the item emits destroyed,
        // which calls this function again and stops here.
        if (!done_) return;
        FilePickDone done = std::move(done_);
        done_ = nullptr;
        // Both deletions are deferred because this usually runs inside a signal of the item, with
        // the dialog's and the session's own calls still on the stack. The callback comes last and
        // from a local, so no member is touched after it.
        if (host_) host_->deleteLater();
        deleteLater();
        done(outcome, path);
    }

    FilePickRequest request_;
    FilePickDone done_;
    // Turns null when the window deletes the item first, so finish() does not touch a dead object.
    QPointer<QQuickItem> host_;
    QString pendingPath_;
};

// Holds no state: each pick gets its own item and session, so a second pick does not disturb a
// running one.
class QuickFilePicker final : public FilePicker {
public:
    void pick(const FilePickRequest& request, FilePickDone done) override {
        QQuickWindow* window = pickerWindow();
        QQmlEngine* engine = window != nullptr ? qmlEngine(window) : nullptr;
        if (engine == nullptr) {
            done(FilePickOutcome::Failed, {});
            return;
        }
        QQmlComponent component(engine);
        component.setData(kPickerQml, QUrl(QStringLiteral("koc-file-picker.qml")));
        // Set before the item's creation completes, so its bindings start from the real values.
        // The question text is absent because it depends on the chosen name; onChosen fills it in.
        const QVariantMap initial{{QStringLiteral("saveMode"), request.save},
                                  {QStringLiteral("filterText"), request.filterText},
                                  {QStringLiteral("proposedName"), request.proposedName},
                                  {QStringLiteral("replaceTitle"), request.replaceTitle},
                                  {QStringLiteral("yesText"), request.yesText},
                                  {QStringLiteral("noText"), request.noText}};
        auto* host = qobject_cast<QQuickItem*>(component.createWithInitialProperties(initial));
        // Null when the QML does not compile, for instance because a module is not installed.
        // `done` has not been moved from yet, so it can still be called here.
        if (host == nullptr) {
            qWarning("file picker: %s", qPrintable(component.errorString()));
            done(FilePickOutcome::Failed, {});
            return;
        }
        // Keeps the QML garbage collector from deleting the item; its life is governed by its
        // parent and by finish().
        QQmlEngine::setObjectOwnership(host, QQmlEngine::CppOwnership);
        // Two parents with different jobs: the QObject parent deletes the item along with the
        // window, the visual parent puts it in the scene. The item's anchors and its window lookup
        // need the latter before start().
        host->setParent(window->contentItem());
        host->setParentItem(window->contentItem());
        auto* session = new PickSession(request, std::move(done), host);
        // The window owns the session too, so a pick still open when the window goes does not
        // leak.
        session->setParent(window);
        session->start();
    }
};

}  // namespace

std::shared_ptr<FilePicker> systemFilePicker() {
    static const std::shared_ptr<FilePicker> picker = std::make_shared<QuickFilePicker>();
    return picker;
}

}  // namespace koc::platform

#include "file_picker_linux.moc"
