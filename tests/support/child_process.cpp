/*
 * Runs a program as a blocking child process with an edited copy of this process's environment,
 * and collects its exit state and merged output. runTestInChild goes through runProgram too,
 * starting the running executable again with a filter for one test.
 */
#include "support/child_process.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

namespace koc::test {

void applyEnvironment(QProcessEnvironment& env, const QStringList& environment) {
    for (const QString& entry : environment) {
        const qsizetype eq = entry.indexOf('=');
        if (eq < 0) {
            env.remove(entry);
        } else {
            // Splits at the first '=', so "A=b=c" sets A to "b=c", and "A=" sets A to an empty
            // value instead of removing it.
            env.insert(entry.left(eq), entry.mid(eq + 1));
        }
    }
}

ChildResult runProgram(const QString& program, const QStringList& arguments, const QStringList& environment) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    applyEnvironment(env, environment);
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ChildResult result;
    // A program that cannot start returns the defaults: finished false, exitCode -1, no output.
    if (!process.waitForStarted(60000)) return result;
    if (!process.waitForFinished(60000)) {
        process.kill();
        // Lets the killed child end, so that what it wrote before the deadline can still be read;
        // finished stays false.
        process.waitForFinished();
    } else {
        result.finished = process.exitStatus() == QProcess::NormalExit;
        result.exitCode = process.exitCode();
    }
    result.output = process.readAll();
    return result;
}

ChildResult runTestInChild(const QString& test, const QStringList& environment) {
    return runProgram(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--gtest_filter=") + test, QStringLiteral("--gtest_also_run_disabled_tests")},
                      environment);
}

}  // namespace koc::test
