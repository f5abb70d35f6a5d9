// Test main shared by every GoogleTest executable: isolates the user folders, then creates
// the Qt application object the tests of that executable need.
#include <gtest/gtest.h>

#include "support/temp_home.h"

#ifdef KOC_TEST_GUI
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
    koc::test::isolateUserFolders();
#ifdef KOC_TEST_GUI
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    ::testing::InitGoogleTest(&argc, argv);
    TestApplication app(argc, argv);
    TestApplication::setOrganizationName("KoWinClient");
    TestApplication::setApplicationName("KoWinClient");
    return RUN_ALL_TESTS();
}
