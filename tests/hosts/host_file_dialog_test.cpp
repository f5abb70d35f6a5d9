// The real file dialog in a real window, driven as a user would: type a name and press Save,
// choose the file and press Open; the question before an existing file is replaced; and the
// dialog's own words in the interface language.
#include <QFile>
#include <QMetaProperty>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "host_fixtures.h"
#include "library_fixture.h"
#include "locale/app_locale.h"
#include "locale/qt_translations.h"

namespace koc {
namespace {

using test::LibraryTest;

// The accepting buttons of the two dialogs while Qt's own texts are English.
const QString kSave = QStringLiteral("Save");
const QString kOpen = QStringLiteral("Open");

class HostFileDialogTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        engine_ = std::make_unique<QQmlApplicationEngine>();
        engine_->loadData("import QtQuick\nWindow { width: 900; height: 640; visible: true }");
        ASSERT_EQ(engine_->rootObjects().size(), 1);
        window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
        ASSERT_NE(window_, nullptr);
        window_->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
    }

    // Popups live in the window's overlay, beside the content item.
    QQuickItem* sceneRoot() const { return window_->contentItem(); }

    // The visible item of the dialog with this object name, once it is there.
    QQuickItem* waitForItem(const char* objectName) {
        QQuickItem* found = nullptr;
        (void)QTest::qWaitFor([&] { return (found = findVisible(sceneRoot(), objectName)) != nullptr; }, 5000);
        if (found == nullptr) {
            ADD_FAILURE() << "no visible " << objectName;
            dump(sceneRoot(), 0);
        }
        return found;
    }

    static void dump(QQuickItem* root, int depth) {
        for (QQuickItem* child : root->childItems()) {
            qWarning("%s%s %s visible=%d %s", QByteArray(depth * 2, ' ').constData(), child->metaObject()->className(),
                     qPrintable(child->objectName()), child->isVisible(), qPrintable(child->property("text").toString()));
            dump(child, depth + 1);
        }
    }

    static QQuickItem* findVisible(QQuickItem* root, const char* objectName) {
        for (QQuickItem* child : root->childItems()) {
            if (child->objectName() == QLatin1String(objectName) && child->isVisible()) return child;
            if (QQuickItem* inner = findVisible(child, objectName)) return inner;
        }
        return nullptr;
    }

    // The standard button of a visible dialog whose text is `text`.
    QQuickItem* waitForButton(const QString& text) {
        QQuickItem* found = nullptr;
        (void)QTest::qWaitFor([&] { return (found = findButton(sceneRoot(), text)) != nullptr; }, 5000);
        if (found == nullptr) {
            ADD_FAILURE() << "no button " << text.toStdString();
            dump(sceneRoot(), 0);
        }
        return found;
    }

    static QQuickItem* findButton(QQuickItem* root, const QString& text) {
        for (QQuickItem* child : root->childItems()) {
            if (child->isVisible() && child->inherits("QQuickAbstractButton") &&
                child->property("text").toString().remove('&') == text) {
                return child;
            }
            if (QQuickItem* inner = findButton(child, text)) return inner;
        }
        return nullptr;
    }

    void click(QQuickItem* item) {
        if (item == nullptr) return;
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window_, Qt::LeftButton, {}, centre.toPoint());
    }

    // The picker's file dialog once it exists.
    QObject* waitForDialog() {
        QObject* dialog = nullptr;
        (void)QTest::qWaitFor([&] { return (dialog = window_->contentItem()->findChild<QObject*>("koFilePickerDialog")); }, 5000);
        return dialog;
    }

    // Goes to the path's folder in the dialog and clicks the file in its list.
    void chooseFile(const QString& path) {
        QObject* dialog = waitForDialog();
        ASSERT_NE(dialog, nullptr);
        dialog->setProperty("currentFolder", QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
        QQuickItem* row = nullptr;
        (void)QTest::qWaitFor([&] { return (row = findFileRow(sceneRoot(), QFileInfo(path).fileName())) != nullptr; }, 5000);
        ASSERT_NE(row, nullptr) << path.toStdString();
        click(row);
    }

    static QQuickItem* findFileRow(QQuickItem* root, const QString& fileName) {
        for (QQuickItem* child : root->childItems()) {
            if (child->objectName().startsWith("fileDialogDelegate") && child->property("fileName").toString() == fileName) {
                return child;
            }
            if (QQuickItem* inner = findFileRow(child, fileName)) return inner;
        }
        return nullptr;
    }

    // Goes to the path's folder in the dialog and types the file's name there.
    void typeFileName(const QString& path) {
        QQuickItem* field = waitForItem("fileNameTextField");
        if (field == nullptr) return;
        QObject* dialog = window_->contentItem()->findChild<QObject*>("koFilePickerDialog");
        ASSERT_NE(dialog, nullptr);
        dialog->setProperty("currentFolder", QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
        field->setProperty("text", QFileInfo(path).fileName());
        QMetaObject::invokeMethod(field, "editingFinished");
    }

    std::unique_ptr<QQmlApplicationEngine> engine_;
    QQuickWindow* window_ = nullptr;
};

TEST_F(HostFileDialogTest, ExportAndImportRoundTripThroughTheDialog) {
    HostLibrary library;
    for (const HostProfile& host : test::numberedHosts(3)) {
        ASSERT_TRUE(library.saveHost("", host.name, host.protocol, host.address, QString::number(host.port)));
    }
    const QList<HostProfile> before = library.profiles();

    // Saved without the suffix: the dialog's choice gets it appended.
    const QString chosen = home_.path() + "/round-trip";
    library.exportToFile();
    EXPECT_TRUE(library.lastError().isEmpty()) << library.lastError().toStdString();
    typeFileName(chosen);
    click(waitForButton(kSave));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(chosen + ".ko-hosts.json"), 5000);
    EXPECT_TRUE(library.lastError().isEmpty());

    for (const HostProfile& host : before) ASSERT_TRUE(library.removeHost(host.id));
    library.importFromFile();
    chooseFile(chosen + ".ko-hosts.json");
    click(waitForButton(kOpen));
    QTRY_COMPARE_WITH_TIMEOUT(library.count(), 3, 5000);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(library.profiles()[i].name, before[i].name);
        EXPECT_NE(library.profiles()[i].id, before[i].id);
    }
}

TEST_F(HostFileDialogTest, AnExistingFileIsReplacedOnlyAfterYes) {
    HostLibrary library;
    ASSERT_TRUE(library.saveHost("", "A", "kop", "a.local", "8888"));
    const QString path = home_.path() + "/taken.ko-hosts.json";
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("old");
    }
    library.exportToFile();
    typeFileName(path);
    click(waitForButton(kSave));
    click(waitForButton(AppLocale::lookup("no")));
    // No goes back to the dialog, whose Cancel ends the export with the file untouched.
    click(waitForButton("Cancel"));
    test::settle();
    QFile untouched(path);
    ASSERT_TRUE(untouched.open(QIODevice::ReadOnly));
    EXPECT_EQ(untouched.readAll(), "old");
    untouched.close();

    library.exportToFile();
    typeFileName(path);
    click(waitForButton(kSave));
    click(waitForButton(AppLocale::lookup("yes")));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).size() > 3, 5000);
    EXPECT_TRUE(library.lastError().isEmpty());
}

// Export asks for a name to save under, import for a file to open, each with Qt's own words
// in the interface language, switched with it.
TEST_F(HostFileDialogTest, TheDialogsSpeakTheInterfaceLanguage) {
    struct Case {
        const char* language;
        const char* save;
        const char* open;
        const char* cancel;
    };
    const Case cases[] = {
        {"zh", "保存", "打开", "取消"},
        {"en", "Save", "Open", "Cancel"},
    };
    AppLocale locale;
    QtTranslations qtTexts(locale);
    HostLibrary library;
    ASSERT_TRUE(library.saveHost("", "A", "kop", "a.local", "8888"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        locale.setLanguage(c.language);

        library.exportToFile();
        QObject* dialog = waitForDialog();
        ASSERT_NE(dialog, nullptr);
        const QMetaProperty mode = dialog->metaObject()->property(dialog->metaObject()->indexOfProperty("fileMode"));
        EXPECT_STREQ(mode.enumerator().valueToKey(mode.read(dialog).toInt()), "SaveFile");
        EXPECT_NE(waitForButton(QString::fromUtf8(c.save)), nullptr);
        click(waitForButton(QString::fromUtf8(c.cancel)));
        QTRY_VERIFY_WITH_TIMEOUT(window_->contentItem()->findChild<QObject*>("koFilePickerDialog") == nullptr, 5000);

        library.importFromFile();
        EXPECT_NE(waitForButton(QString::fromUtf8(c.open)), nullptr);
        click(waitForButton(QString::fromUtf8(c.cancel)));
        QTRY_VERIFY_WITH_TIMEOUT(window_->contentItem()->findChild<QObject*>("koFilePickerDialog") == nullptr, 5000);
        EXPECT_TRUE(library.lastError().isEmpty()) << library.lastError().toStdString();
    }
}

TEST_F(LibraryTest, WithoutAWindowThePickFails) {
    HostLibrary library;
    library.exportToFile();
    EXPECT_EQ(library.lastError(), "file_picker_failed");
}

}  // namespace
}  // namespace koc
