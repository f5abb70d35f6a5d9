// Entry of the client: sets up the process, opens the log, migrates the settings, creates the
// long-lived native objects in a fixed order, loads the main window, runs the event loop and
// then tears everything down in a fixed order. Everything here runs on the GUI thread.
//
// Order matters throughout: the log is open before anything is logged, the settings are
// migrated before any component opens them, and the objects are destroyed in the order of
// Shell::destroy(), not simply in reverse of their creation.

#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqml.h>
#include <QtQml/qqmlextensionplugin.h>
#include <memory>

#include "base/crash_dump.h"
#include "base/log.h"
#include "base/profiler.h"
#include "base/settings.h"
#include "app/shell/autotest_harness.h"
#include "app/shell/autotest_options.h"
#include "app/shell/key_hook.h"
#include "app/shell/quit_deadline.h"
#include "app/shell/startup_key_hook.h"
#include "app/shell/startup_log.h"
#include "app/shell/startup_platform.h"
#include "app/shell/startup_scene_graph.h"
#include "app/shell/startup_window.h"
#include "app/update/installer_updater.h"
#include "app/update/update_checker.h"
#include "crossnet/kavoro_account_login.h"
#include "hosts/host_library.h"
#include "locale/app_locale.h"
#include "locale/qt_translations.h"
#include "media/remote_frame_provider.h"
#include "media/scene_graph_environment.h"
#include "media/video_surface_item.h"
#include "platform/quit_signals.h"
#include "platform/start_environment.h"
#include "platform/timer_resolution.h"
#include "ui/qt/clipboard_onboarding.h"
#include "ui/qt/sessionviewmodel.h"

Q_IMPORT_QML_PLUGIN(KoWinClientPlugin)

namespace {

// What main owns for the run, destroyed by destroy() in its documented order.
struct Shell {
    std::unique_ptr<QQmlApplicationEngine> engine;
    std::unique_ptr<QQmlComponent> mainComponent;
    std::unique_ptr<koc::StartupWindowEventFilter> windowFilter;
    std::unique_ptr<QObject> root;
    // Native objects published to QML; created before the engine.
    std::unique_ptr<RemoteFrameProvider> frameProvider;
    std::unique_ptr<AppLocale> locale;
    std::unique_ptr<QtTranslations> qtTexts;  // follows `locale`, so it goes just before it
    std::unique_ptr<ClipboardOnboarding> clipboardOnboarding;
    std::unique_ptr<KavoroAccountLogin> accountLogin;
    std::unique_ptr<koc::HostLibrary> hostLibrary;
    std::unique_ptr<UpdateChecker> updateChecker;
    std::unique_ptr<InstallerUpdater> installerUpdater;
    std::unique_ptr<SessionViewModel> viewModel;
    // Removed after the objects whose keys it forwards, before the updaters.
    std::unique_ptr<koc::KeyHookContext> keyHook;

    // Runs after the event loop (or instead of it): the QML root, the event filter, the main
    // component and the engine go first, before the native objects they reach.
    void destroy() {
        root.reset();
        windowFilter.reset();
        mainComponent.reset();
        engine.reset();
        viewModel.reset();
        qtTexts.reset();
        locale.reset();
        frameProvider.reset();
        keyHook.reset();
        installerUpdater.reset();
        updateChecker.reset();
        hostLibrary.reset();
        accountLogin.reset();
        // Last of the application's objects, just before the application object.
        clipboardOnboarding.reset();
    }

    // Instead of destroy() when the controller was refused: only the objects made before it
    // exist, and the updaters go first.
    void destroyAfterRefusal() {
        installerUpdater.reset();
        updateChecker.reset();
        hostLibrary.reset();
        accountLogin.reset();
        qtTexts.reset();
        locale.reset();
        frameProvider.reset();
        clipboardOnboarding.reset();
    }
};

void connectExitLines(QGuiApplication& app, QQmlApplicationEngine& engine) {
    QObject::connect(&app, &QGuiApplication::lastWindowClosed, [] {
        koc::appLog(stderr, "[AppExit] lastWindowClosed\n");
        std::fflush(stderr);
    });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] {
        koc::appLog(stderr, "[AppExit] aboutToQuit\n");
        std::fflush(stderr);
    });
    // Queued: QML may ask to quit while the root object is still being created, before the
    // event loop runs, and QCoreApplication::exit() does nothing outside a running loop.
    QObject::connect(&engine, &QQmlEngine::quit, &app, [] {
        koc::appLog(stderr, "[AppExit] QQmlEngine::quit received; exiting event loop\n");
        std::fflush(stderr);
        QCoreApplication::exit(0);
    }, Qt::QueuedConnection);
    QObject::connect(&engine, &QQmlEngine::exit, &app, [](int code) {
        koc::appLog(stderr, "[AppExit] QQmlEngine::exit received; returnCode=%d\n", code);
        std::fflush(stderr);
        QCoreApplication::exit(code);
    }, Qt::QueuedConnection);
}

// A quit signal of the system: the main window is closed as its close button closes it
// (Main.qml then ends the second screen and the event loop); without a shown window the event
// loop ends at once. A repeated signal finds the window closed and only ends the loop again.
void quitAsWindowClose(const Shell& shell, int signal) {
    koc::appLog(stderr, "[AppExit] %s received; closing the main window\n", koc::platform::QuitSignals::name(signal));
    std::fflush(stderr);
    auto* window = qobject_cast<QQuickWindow*>(shell.root.get());
    if (!(window && window->isVisible() && window->close())) QCoreApplication::exit(0);
}

// Loads type "Main" of module "KoWinClient" and builds the root object. Returns false when
// there is no root object (exit code 1); the event filter is installed before the creation
// completes, so that it sees the window's first Show.
bool loadMainWindow(Shell& shell, const koc::AutoTestOptions& autoTest) {
    shell.mainComponent = std::make_unique<QQmlComponent>(shell.engine.get());
    shell.mainComponent->setData("import KoWinClient\nMain {}\n", QUrl(QStringLiteral("KoWinClientMain.qml")));
    koc::perfMark("QML 单元加载(模块解析+字节码)");
    if (shell.mainComponent->isError()) {
        for (const QQmlError& error : shell.mainComponent->errors()) {
            koc::appLog(stderr, "[App] QML error: %s\n", error.toString().toUtf8().constData());
        }
    }

    shell.root.reset(shell.mainComponent->beginCreate(shell.engine->rootContext()));
    koc::perfMark("QML 对象树创建(beginCreate)");
    shell.windowFilter = std::make_unique<koc::StartupWindowEventFilter>();
    if (!shell.root) {
        // No creation is pending after a failed beginCreate; completing it would dereference
        // state that was never made.
        koc::perfMark("QML 创建收尾(finalize:窗口显示/字体回退/输入法)");
        koc::appLog(stderr, "[App] QML load failed: no root object\n");
        return false;
    }
    shell.root->installEventFilter(shell.windowFilter.get());
    shell.mainComponent->completeCreate();
    koc::perfMark("QML 创建收尾(finalize:窗口显示/字体回退/输入法)");
    QQmlEngine::setObjectOwnership(shell.root.get(), QQmlEngine::CppOwnership);
    koc::appLog(stderr, "[App] QML loaded, entering event loop\n");

    if (auto* window = qobject_cast<QQuickWindow*>(shell.root.get())) {
        if (autoTest.testMode()) koc::moveToAutoTestScreen(window, autoTest.screenIndex);
        if (window->isVisible()) koc::perfMark("窗口已可见");
        koc::connectFirstFrameMarks(window);
        if (autoTest.testMode()) koc::setupAutoTestHarness(autoTest, shell.viewModel.get(), window);
        koc::armKeyHookInstall(*shell.keyHook, window, shell.viewModel.get());
    }
    return true;
}

int run(int argc, char** argv) {
    // Before the client sets a variable of its own: what the programs it starts get.
    const koc::platform::StartEnvironment startEnvironment;
    koc::media::setSceneGraphEnvironment();
    koc::perfStart();
    if (!koc::verboseLoggingEnabled()) QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n"));

    koc::requestXPlatform();
    QGuiApplication app(argc, argv);
    koc::perfMark("QGuiApplication 构造");
    QGuiApplication::setApplicationName(QStringLiteral("KoWinClient"));
    QGuiApplication::setOrganizationName(QStringLiteral("KoWinClient"));
    QGuiApplication::setApplicationVersion(QStringLiteral("1.6.1"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/app.ico")));
    koc::installCrashDumpFilter();
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    koc::perfMark("应用元信息/图标/QML 样式设置");

    koc::openLogFile();
    qInstallMessageHandler(&koc::qtMessageHandler);
    koc::perfMark("日志文件与 Qt 消息处理器就绪");
    koc::perfFlush();
    koc::appLog(stderr, "[App] application created\n");
    koc::appLog(stderr, "[App] platform: %s\n", qPrintable(QGuiApplication::platformName()));
    // Before the first window: the scene graph cannot change for a window that exists.
    (void)koc::chooseSceneGraphBeforeFirstWindow();

    // Before any component exists: every component opens the settings after this.
    (void)koc::migrateLegacySettings();

    Shell shell;
    // kill, Ctrl+C and a closed terminal end the run as a close of the main window does: the
    // session ends, the file mount goes, the settings are written, the code is 0. Should that
    // end hang, the process ends all the same, without its file mount.
    const koc::platform::QuitSignals quitSignals([&shell](int signal) { quitAsWindowClose(shell, signal); },
                                                 koc::kQuitShutdownLimit, &koc::endOverdueShutdown);
    // The native objects, in their creation order; AppLocale reads its language from the
    // migrated settings and completes two texts with the application version set above.
    shell.frameProvider = std::make_unique<RemoteFrameProvider>();
    shell.locale = std::make_unique<AppLocale>();
    shell.qtTexts = std::make_unique<QtTranslations>(*shell.locale);
    shell.clipboardOnboarding = std::make_unique<ClipboardOnboarding>();
    shell.accountLogin = std::make_unique<KavoroAccountLogin>();
    shell.hostLibrary = std::make_unique<koc::HostLibrary>();
    shell.updateChecker = std::make_unique<UpdateChecker>(QStringLiteral("1.6.1"), nullptr);
    shell.installerUpdater = std::make_unique<InstallerUpdater>(nullptr);
    // Direct: requestUpgrade() has started the download when it returns.
    QObject::connect(shell.updateChecker.get(), &UpdateChecker::installRequested, shell.installerUpdater.get(),
                     &InstallerUpdater::start);
    koc::perfMark("RemoteFrameProvider/AppLocale 构造");

    koc::appLog(stderr, "[App] constructing SessionViewModel\n");
    std::fflush(stderr);
    shell.viewModel = createSessionViewModel(shell.frameProvider.get(), sessionViewModelLayoutToken());
    if (!shell.viewModel) {
        koc::appLog(stderr, "[App] SessionViewModel construction rejected\n");
        std::fflush(stderr);
        shell.destroyAfterRefusal();
        return 2;
    }
    SessionViewModel* viewModel = shell.viewModel.get();
    const koc::AutoTestOptions autoTest = koc::scanAutoTestOptions(koc::argumentsFromLocal8Bit(argc, argv));
    // Also without test mode: a script path alone asks for the log of what is sent.
    if (!autoTest.inputScriptPath.isEmpty()) viewModel->installAutotestSendObserver();
    // The installer replaces this program, so the program ends its session and makes way once
    // the installer runs.
    QObject::connect(shell.installerUpdater.get(), &InstallerUpdater::installerStarted, &app, [viewModel] {
        viewModel->disconnectFromServer();
        QCoreApplication::exit(0);
    });
    koc::perfMark("SessionViewModel 构造");

    koc::warmUpFonts();
    koc::perfMark("字体库预热(系统字体枚举+中文回退)");
    shell.keyHook = std::make_unique<koc::KeyHookContext>();
    // The dual-screen window counts as one of ours for the hook while it is shown.
    QObject::connect(viewModel, &SessionViewModel::dualScreenChanged, viewModel,
                     [hook = shell.keyHook.get(), viewModel] {
                         QQuickWindow* window = viewModel->dualScreenWindow();
                         hook->setDualScreenWindow(window != nullptr && window->isVisible() ? window : nullptr);
                     });

    shell.engine = std::make_unique<QQmlApplicationEngine>();
    // The QML module is compiled into the executable under the standard resource prefix.
    shell.engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    connectExitLines(app, *shell.engine);
    qmlRegisterType<VideoSurfaceItem>("KoWinClient", 1, 0, "VideoSurface");
    QQmlContext* context = shell.engine->rootContext();
    context->setContextProperty(QStringLiteral("sessionViewModel"), shell.viewModel.get());
    context->setContextProperty(QStringLiteral("koCrossNetworkEnabled"), QVariant(false));
    context->setContextProperty(QStringLiteral("koDebugLoginUiEnabled"), QVariant(false));
    context->setContextProperty(QStringLiteral("AppLocale"), shell.locale.get());
    context->setContextProperty(QStringLiteral("clipboardOnboarding"), shell.clipboardOnboarding.get());
    context->setContextProperty(QStringLiteral("kavoroAccountLogin"), shell.accountLogin.get());
    context->setContextProperty(QStringLiteral("hostLibrary"), shell.hostLibrary.get());
    context->setContextProperty(QStringLiteral("koDebugLogging"), QVariant(koc::verboseLoggingEnabled()));
    context->setContextProperty(QStringLiteral("updateChecker"), shell.updateChecker.get());
    context->setContextProperty(QStringLiteral("installerUpdater"), shell.installerUpdater.get());
    koc::perfMark("QQml 引擎与上下文属性");
    koc::appLog(stderr, "[App] loading QML\n");
    std::fflush(stderr);

    if (!loadMainWindow(shell, autoTest)) {
        shell.destroy();
        return 1;
    }

    koc::perfMark("进入事件循环");
    const int code = QGuiApplication::exec();
    koc::appLog(stderr, "[AppExit] event loop returned code=%d\n", code);
    std::fflush(stderr);
    koc::perfMark("事件循环退出");
    shell.destroy();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // Held from the first statement to the last, across the application object's lifetime.
    const koc::platform::TimerResolutionGuard timerResolution;
    return run(argc, argv);
}
