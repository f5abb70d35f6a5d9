/*
 * Checks how a command line becomes AutoTestOptions and which connection arguments are then
 * refused. The first test scans each row's arguments and compares every field with the row's
 * expected options, so a row states the whole result, not just the option it is about. The second
 * fills the options directly, without the scanner, and compares the complete list of error lines.
 * Both name the row in the failure trace and go on after a mismatch, so one bad row hides no
 * other.
 */
#include <gtest/gtest.h>

#include "app/shell/autotest_options.h"

namespace {

using koc::AutoTestOptions;

struct ScanCase {
    const char* name;
    QStringList arguments;  // after the program name
    AutoTestOptions expected;
};

// The defaults are what a scan leaves when an option is absent, so make({}, {}, {}) is the
// expected result of a line that sets nothing.
AutoTestOptions make(QString host, QString port, QString code, bool h264 = false, int screen = 0,
                     QString input = {}, int exitMs = 0) {
    AutoTestOptions o;
    o.host = host;
    o.port = port;
    o.pairingCode = code;
    o.preferH264 = h264;
    o.screenIndex = screen;
    o.inputScriptPath = input;
    o.exitAfterMs = exitMs;
    return o;
}

// Two ways of consuming arguments are pinned here. The value after --autotest-input is skipped, so
// "--autotest-input --autotest-h264" leaves H.264 off. The three values after --autotest are
// scanned again, so "--autotest --autotest-h264 1 c" both names the host and turns H.264 on.
const ScanCase kCases[] = {
    {"nothing", {}, make({}, {}, {})},
    {"autotest with its three values", {"--autotest", "10.0.0.2", "8888", "AB12CD34"},
     make("10.0.0.2", "8888", "AB12CD34")},
    {"autotest with only two values stays off", {"--autotest", "10.0.0.2", "8888"}, make({}, {}, {})},
    {"autotest anywhere on the line", {"-x", "--autotest-h264", "--autotest", "h", "1", "c", "tail"},
     make("h", "1", "c", true)},
    {"the first autotest wins", {"--autotest", "a", "1", "c1", "--autotest", "b", "2", "c2"},
     make("a", "1", "c1")},
    {"names are case-sensitive", {"--AutoTest", "h", "1", "c", "--autotest-H264"}, make({}, {}, {})},
    {"all companions", {"--autotest", "h", "1", "c", "--autotest-h264", "--autotest-screen", "2",
                        "--autotest-input", "/tmp/s.json", "--autotest-exit-ms", "9000"},
     make("h", "1", "c", true, 2, "/tmp/s.json", 9000)},
    {"negative screen keeps the earlier value", {"--autotest-screen", "3", "--autotest-screen", "-1"},
     make({}, {}, {}, false, 3)},
    {"screen that is no number stays 0", {"--autotest-screen", "two"}, make({}, {}, {})},
    {"exit time that is no number reads 0", {"--autotest-exit-ms", "500", "--autotest-exit-ms", "soon"},
     make({}, {}, {})},
    {"negative exit time is kept as given", {"--autotest-exit-ms", "-20"}, make({}, {}, {}, false, 0, {}, -20)},
    {"input alone is kept without test mode", {"--autotest-input", "s.json"}, make({}, {}, {}, false, 0, "s.json")},
    {"a value option consumes its value", {"--autotest-input", "--autotest-h264"},
     make({}, {}, {}, false, 0, "--autotest-h264")},
    {"value option in last position is ignored", {"--autotest-input", "a.json", "--autotest-input"},
     make({}, {}, {}, false, 0, "a.json")},
    {"autotest values are also scanned for options", {"--autotest", "--autotest-h264", "1", "c"},
     make("--autotest-h264", "1", "c", true)},
};

TEST(AutoTestOptionsScan, Table) {
    for (const ScanCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // The program name goes in front because a full argument list starts with it.
        const AutoTestOptions got = koc::scanAutoTestOptions(QStringList{"KoWinClient"} + c.arguments);
        EXPECT_EQ(got.host, c.expected.host);
        EXPECT_EQ(got.port, c.expected.port);
        EXPECT_EQ(got.pairingCode, c.expected.pairingCode);
        EXPECT_EQ(got.preferH264, c.expected.preferH264);
        EXPECT_EQ(got.screenIndex, c.expected.screenIndex);
        EXPECT_EQ(got.inputScriptPath, c.expected.inputScriptPath);
        EXPECT_EQ(got.exitAfterMs, c.expected.exitAfterMs);
        // Test mode follows from the host alone: the row with only an input script keeps its path
        // but expects false.
        EXPECT_EQ(got.testMode(), !c.expected.host.isEmpty());
    }
}

// The connection arguments the connection form would refuse, one error line each; the pairing
// code is never quoted.
TEST(AutoTestOptionsScan, RefusedConnectionArgumentsGetAnErrorLineEach) {
    // %1 takes the refused port as given. The code's line has no placeholder, so the "SECRET42"
    // row fails if the code is ever quoted.
    const QString badPort = "[AutoTest] error=invalid_port port=%1 (not a number from 1 to 65535)\n";
    const QString badCode = "[AutoTest] error=invalid_pairing_code (not 8 digits)\n";
    struct Case {
        const char* what;
        QString host, port, code;
        QStringList errors;
    };
    // An empty host means test mode is off, so even port "x" and code "y" give no errors.
    const Case cases[] = {
        {"test mode off", {}, "x", "y", {}},
        {"both fine", "10.0.0.2", "8888", "52830719", {}},
        {"the ends of the port's range", "h", "65535", "00000001", {}},
        {"code with spaces around it, as the form trims", "h", "1", " 52830719 ", {}},
        {"port 0", "h", "0", "52830719", {badPort.arg("0")}},
        {"port above the range", "h", "65536", "52830719", {badPort.arg("65536")}},
        {"port that is no number", "h", "http", "52830719", {badPort.arg("http")}},
        {"seven digits", "h", "8888", "5283071", {badCode}},
        {"nine digits", "h", "8888", "528307190", {badCode}},
        {"a letter among eight", "h", "8888", "SECRET42", {badCode}},
        {"both wrong, in argument order", "h", "-1", "", {badPort.arg("-1"), badCode}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AutoTestOptions options;
        options.host = c.host;
        options.port = c.port;
        options.pairingCode = c.code;
        // Comparing whole lists also catches a surplus line or a swapped order.
        EXPECT_EQ(koc::autoTestArgumentErrors(options), c.errors);
    }
}

}  // namespace
