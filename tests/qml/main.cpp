// Qt Quick Test runner of the QML module. Every test file gets a fresh engine with the
// context properties the program sets: the session controller, the localisation object and
// the three start-up flags. The controller is a recording stand-in, or, in the live build
// (KOC_QML_LIVE_CONTROLLER), the real one.
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <QDir>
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

#include "locale/app_locale.h"
#include "media/remote_frame_provider.h"
#include "media/video_surface_item.h"
#include "ui/qt/sessionviewmodel.h"
#include "support/temp_home.h"

#ifdef KOC_QML_LIVE_CONTROLLER
#include "device_process.h"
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

// The names the real controller offers to QML, so a test can hold the stand-in to them.
QVariantMap controllerInterface() {
    const QMetaObject& meta = SessionViewModel::staticMetaObject;
    QStringList properties;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
        properties << QString::fromLatin1(meta.property(i).name());
    QStringList methods;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        methods << QString::fromLatin1(meta.method(i).name());
    return {{"properties", properties}, {"methods", methods}};
}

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

class Setup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() {
        koc::test::isolateUserFolders();
        QCoreApplication::setOrganizationName("KoWinClient");
        QCoreApplication::setApplicationName("KoWinClient");
        QCoreApplication::setApplicationVersion("1.6.1");
        qmlRegisterType<VideoSurfaceItem>("KoWinClient", 1, 0, "VideoSurface");
    }

    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlContext* context = engine->rootContext();
        context->setContextProperty("koTestPictures", new TestPictures(engine));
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
#else
        QObject* controller = createFromFile(engine, "FakeSessionViewModel.qml");
        QMetaObject::invokeMethod(controller, "reset");
        context->setContextProperty("sessionViewModel", controller);
#endif
        context->setContextProperty("AppLocale", new AppLocale(engine));
        context->setContextProperty("koDebugLogging", false);
        context->setContextProperty("koDebugLoginUiEnabled", false);
        context->setContextProperty("koCrossNetworkEnabled", false);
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
