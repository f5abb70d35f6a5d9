// Qt Quick Test runner of the QML module. Every test file gets a fresh engine with the
// context properties the program sets: the session controller, the localisation object, the
// three start-up flags, the host library, and the update, onboarding and sign-in objects. The
// controller and those three are recording stand-ins, or, in the live build
// (KOC_QML_LIVE_CONTROLLER), the real ones. With KOC_TEST_UPDATE_FEED set, the stand-in build
// runs the real update checker and installer on a fake release feed instead (koUpdateFeed); with
// KOC_TEST_CROSSNET set, the cross-network interface is on and a real account provider on a
// fake coordination service stands behind the controller's account state (koAccount).
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QStringList>
#include <QVariantMap>
#include <QObject>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QString>
#include <QUrl>

#include <algorithm>

#include "base/settings.h"
#include "app/update/installer_updater.h"
#include "app/update/update_checker.h"
#include "app/update/update_feed.h"
#include "crossnet/kavoro_account_login.h"
#include "hosts/host_library.h"
#include "locale/app_locale.h"
#include "ui/qt/clipboard_onboarding.h"
#include "media/remote_frame_provider.h"
#include "media/scene_graph_environment.h"
#include "media/video_surface_item.h"
#include "ui/qt/sessionviewmodel.h"
#include "support/temp_home.h"

#ifdef KOC_QML_LIVE_CONTROLLER
#include <QFile>

#include "device_process.h"
#else
#include "account_service.h"
#include "update_feed.h"
#endif

Q_IMPORT_QML_PLUGIN(KoWinClientPlugin)

namespace {

#ifndef KOC_QML_LIVE_CONTROLLER
QUrl supportFile(const char* name) {
    return QUrl::fromLocalFile(QStringLiteral(KOC_QML_TEST_DIR "/support/") + QLatin1String(name));
}

QObject* createFromFile(QQmlEngine* engine, const char* name) {
    QQmlComponent component(engine, supportFile(name));
    QObject* object = component.create();
    if (!object)
        qFatal("cannot create %s: %s", name, qPrintable(component.errorString()));
    object->setParent(engine);
    return object;
}
#endif

// The names a real native object offers to QML, so a test can hold a stand-in to them.
QVariantMap nativeInterface(const QMetaObject& meta) {
    QStringList properties;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
        properties << QString::fromLatin1(meta.property(i).name());
    QStringList methods;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        methods << QString::fromLatin1(meta.method(i).name());
    return {{"properties", properties}, {"methods", methods}};
}

QVariantMap controllerInterface() {
    return nativeInterface(SessionViewModel::staticMetaObject);
}

#ifndef KOC_QML_LIVE_CONTROLLER
// The other native objects of the main window, by their context property's name.
QVariantMap otherInterfaces() {
    return {{"updateChecker", nativeInterface(UpdateChecker::staticMetaObject)},
            {"installerUpdater", nativeInterface(InstallerUpdater::staticMetaObject)},
            {"clipboardOnboarding", nativeInterface(ClipboardOnboarding::staticMetaObject)},
            {"kavoroAccountLogin", nativeInterface(KavoroAccountLogin::staticMetaObject)}};
}
#endif

// Pictures for the CPU picture path, which QML cannot make itself.
class TestPictures : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // A `width` x `height` picture: a vertical blue gradient with a light frame, so the
    // drawn rectangle is easy to see and to find by its pixels.
    Q_INVOKABLE QImage picture(int width, int height) const {
        QImage image(width, height, QImage::Format_RGB32);
        QPainter painter(&image);
        QLinearGradient gradient(0, 0, 0, height);
        gradient.setColorAt(0, QColor("#3a6ea5"));
        gradient.setColorAt(1, QColor("#1c3350"));
        painter.fillRect(image.rect(), gradient);
        painter.setPen(QPen(QColor("#dfe6f0"), std::max(1, width / 200)));
        painter.drawRect(image.rect().adjusted(0, 0, -1, -1));
        return image;
    }

    // The null picture: what the controller holds while there is none.
    Q_INVOKABLE QImage none() const { return QImage(); }
};

// One list as the controller hands it to QML: a QVariantList of QVariantMap read from a
// property. QML sees such a list as a sequence that reads back from its owner, not as a
// script array, and a delegate's required roles stay unfilled from it; tests give the
// stand-in these so the documents meet what the real controller returns.
class NativeList : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList list READ list CONSTANT)

public:
    NativeList(QVariantList list, QObject* parent) : QObject(parent), list_(std::move(list)) {}
    QVariantList list() const { return list_; }

private:
    const QVariantList list_;
};

// The system clipboard's text, which QML cannot read.
class ClipboardReader : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    Q_INVOKABLE QString text() const { return QGuiApplication::clipboard()->text(); }
    Q_INVOKABLE void clear() const { QGuiApplication::clipboard()->clear(); }
};

// Counts the engine's requests to quit (Qt.quit()). The application connects that signal to
// the end of its event loop; the test runner only ends the current test file on it, so a
// test reads here whether the document asked.
class QuitRequests : public QObject {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    explicit QuitRequests(QQmlEngine* engine) : QObject(engine) {
        connect(engine, &QQmlEngine::quit, this, [this] {
            ++count_;
            emit countChanged();
        });
    }
    int count() const { return count_; }

signals:
    void countChanged();

private:
    int count_ = 0;
};

class NativeLists : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // A holder of `entries` as maps; read its `list` for the native list. Each holder keeps
    // its own list, so a list once handed out never changes under its reader.
    Q_INVOKABLE QObject* maps(const QVariantList& entries) {
        QVariantList list;
        list.reserve(entries.size());
        for (const QVariant& entry : entries)
            list << entry.toMap();
        return new NativeList(std::move(list), this);
    }
};

#ifdef KOC_QML_LIVE_CONTROLLER
// The settings file as it stands on disk, for tests that check what a change stored.
class SettingsFile : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    Q_INVOKABLE QString text() const {
        QFile file(koc::appSettingsPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll());
    }
};
#endif

class Setup : public QObject {
    Q_OBJECT

public:
    // Made before the application object: its windows are drawn as the client draws its own.
    Setup() { koc::media::setSceneGraphEnvironment(); }

public slots:
    void applicationAvailable() {
        koc::test::isolateUserFolders();
        QCoreApplication::setOrganizationName("KoWinClient");
        QCoreApplication::setApplicationName("KoWinClient");
        QCoreApplication::setApplicationVersion("1.6.1");
        // As start-up does: the settings store opens on a fresh file in the temporary home,
        // so what the documents and the controller store and read back is real.
        (void)koc::migrateLegacySettings();
        qmlRegisterType<VideoSurfaceItem>("KoWinClient", 1, 0, "VideoSurface");
    }

    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlContext* context = engine->rootContext();
        context->setContextProperty("koTestPictures", new TestPictures(engine));
        context->setContextProperty("koNativeLists", new NativeLists(engine));
        context->setContextProperty("koClipboard", new ClipboardReader(engine));
        context->setContextProperty("koQuitRequests", new QuitRequests(engine));
#ifdef KOC_QML_LIVE_CONTROLLER
        // As start-up does: the frame provider first, then the controller over it; both live
        // as long as the engine and go in reverse order after the test file's objects.
        auto* provider = new RemoteFrameProvider();
        SessionViewModel* controller = createSessionViewModel(provider, sessionViewModelLayoutToken()).release();
        if (!controller)
            qFatal("the session controller refused construction");
        QObject::connect(engine, &QObject::destroyed, [controller, provider] {
            delete controller;
            delete provider;
        });
        context->setContextProperty("sessionViewModel", controller);
        context->setContextProperty("koDevice", new DeviceProcess(QStringLiteral(KOC_DEVICE_SIM), engine));
        context->setContextProperty("koSettingsFile", new SettingsFile(engine));
        // The real prompt objects, as start-up makes them; the feed's host never resolves, so
        // the automatic check fails quietly and raises nothing.
        {
            const auto settings = koc::openAppSettings();
            settings->setValue(QLatin1String(koc::kUpdateFeedHostKey), QStringLiteral("feed.invalid"));
            // The first-run guide was seen already: these tests drive the connect page.
            settings->setValue(QStringLiteral("onboarding/clipboardPasteRevision"), 2);
            settings->sync();
        }
        auto* checker = new UpdateChecker(QStringLiteral("1.6.1"), engine);
        auto* installer = new InstallerUpdater(engine);
        QObject::connect(checker, &UpdateChecker::installRequested, installer, &InstallerUpdater::start);
        context->setContextProperty("updateChecker", checker);
        context->setContextProperty("installerUpdater", installer);
        context->setContextProperty("clipboardOnboarding", new ClipboardOnboarding(QString(), engine));
        auto* login = new KavoroAccountLogin();
        login->setParent(engine);
        context->setContextProperty("kavoroAccountLogin", login);
#else
        QObject* controller = createFromFile(engine, "FakeSessionViewModel.qml");
        QMetaObject::invokeMethod(controller, "reset");
        context->setContextProperty("sessionViewModel", controller);
        if (qEnvironmentVariableIsSet("KOC_TEST_UPDATE_FEED")) {
            auto* feed = new UpdateFeedFixture(QStringLiteral("1.6.1"), engine);
            context->setContextProperty("koUpdateFeed", feed);
            context->setContextProperty("updateChecker", feed->checker());
            context->setContextProperty("installerUpdater", feed->installer());
        } else {
            context->setContextProperty("updateChecker", createFromFile(engine, "FakeUpdateChecker.qml"));
            context->setContextProperty("installerUpdater", createFromFile(engine, "FakeInstallerUpdater.qml"));
        }
        context->setContextProperty("clipboardOnboarding", createFromFile(engine, "FakeClipboardOnboarding.qml"));
        context->setContextProperty("kavoroAccountLogin", createFromFile(engine, "FakeAccountLogin.qml"));
        context->setContextProperty("koNativeInterfaces", otherInterfaces());
        // The cross-network run: a real account provider on a fake coordination service, which
        // the stand-in controller reads as the real one would read the provider it owns.
        context->setContextProperty("koAccount", qEnvironmentVariableIsSet("KOC_TEST_CROSSNET")
                                                     ? new AccountService(engine) : nullptr);
#endif
        // The real library on the test's settings store, which each test file empties first.
        {
            const auto settings = koc::openAppSettings();
            settings->remove(QStringLiteral("hostLibrary/localProfiles"));
            settings->sync();
        }
        auto* hosts = new koc::HostLibrary();
        hosts->setParent(engine);
        context->setContextProperty("hostLibrary", hosts);
        context->setContextProperty("AppLocale", new AppLocale(engine));
        context->setContextProperty("koDebugLogging", false);
        // The hidden login interface is switched on only for the run that tests it.
        context->setContextProperty("koDebugLoginUiEnabled", qEnvironmentVariableIsSet("KOC_TEST_LOGIN_UI"));
        // So is the hidden cross-network interface.
        context->setContextProperty("koCrossNetworkEnabled", qEnvironmentVariableIsSet("KOC_TEST_CROSSNET"));
        context->setContextProperty("koControllerInterface", controllerInterface());
        // Where the screenshot tests keep their pictures for people to look at.
        QString artefacts = qEnvironmentVariable("KOC_TEST_ARTEFACTS");
        if (artefacts.isEmpty())
            artefacts = QStringLiteral(KOC_QML_ARTEFACT_DIR);
        QDir().mkpath(artefacts);
        context->setContextProperty("koTestArtefactDir", artefacts);
    }
};

} // namespace

QUICK_TEST_MAIN_WITH_SETUP(koc_qml, Setup)

#include "main.moc"
