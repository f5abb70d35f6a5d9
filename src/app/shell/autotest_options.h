#pragma once
// The test options of the command line: `--autotest host port code` switches test mode on;
// `--autotest-h264`, `--autotest-screen n`, `--autotest-input file` and `--autotest-exit-ms ms`
// refine it. Pure; any thread.

#include <QString>
#include <QStringList>

namespace koc {

struct AutoTestOptions {
    QString host;  // empty: test mode off
    QString port;
    QString pairingCode;
    bool preferH264 = false;
    int screenIndex = 0;
    QString inputScriptPath;
    int exitAfterMs = 0;

    bool testMode() const { return !host.isEmpty(); }
};

// Scans `arguments` (index 0 is the program, as in argv). Names are compared exactly and
// case-sensitively. "--autotest" takes the three arguments after it only when all three are
// there. A value option consumes its value; one in last position is ignored, as is every
// argument the scan does not know. A screen index that is negative or no number leaves the
// earlier value; an exit time that is no number reads 0.
AutoTestOptions scanAutoTestOptions(const QStringList& arguments);

// The log lines ("[AutoTest] error=...\n") of the connection arguments of test mode that the
// connection form would refuse, in argument order: a port that is not a number from 1 to
// 65535, a pairing code that is not 8 digits (never quoted: it is a secret). Empty when test
// mode is off or both are fine.
QStringList autoTestArgumentErrors(const AutoTestOptions& options);

// argv as text, each argument converted from the local 8-bit encoding.
QStringList argumentsFromLocal8Bit(int argc, char** argv);

}  // namespace koc
