// Qt Quick Test runner of the QML module. Every test file gets a fresh engine with the
// context properties the program sets: the session controller, the localisation object and
// the three start-up flags. The controller is a recording stand-in, or, in the live build
// (KOC_QML_LIVE_CONTROLLER), the real one.
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <QDir>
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

#include "locale/app_locale.h"
#include "ui/qt/sessionviewmodel.h"
#include "support/temp_home.h"

Q_IMPORT_QML_PLUGIN(KoWinClientPlugin)

namespace {

QUrl supportFile(const char* name) {
    return QUrl::fromLocalFile(QStringLiteral(KOC_QML_TEST_DIR "/support/") + QLatin1String(name));
}

#ifndef KOC_QML_LIVE_CONTROLLER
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

class Setup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() {
        koc::test::isolateUserFolders();
        QCoreApplication::setOrganizationName("KoWinClient");
        QCoreApplication::setApplicationName("KoWinClient");
        QCoreApplication::setApplicationVersion("1.6.1");
        qmlRegisterType(supportFile("FakeVideoSurface.qml"), "KoWinClient", 1, 0, "VideoSurface");
    }

    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlContext* context = engine->rootContext();
#ifdef KOC_QML_LIVE_CONTROLLER
        // Owned by the engine's lifetime: destroyed with it, after the test file's objects.
        SessionViewModel* controller = createSessionViewModel(nullptr, sessionViewModelLayoutToken()).release();
        if (!controller)
            qFatal("the session controller refused construction");
        QObject::connect(engine, &QObject::destroyed, [controller] { delete controller; });
        context->setContextProperty("sessionViewModel", controller);
#else
        context->setContextProperty("sessionViewModel", createFromFile(engine, "FakeSessionViewModel.qml"));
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
