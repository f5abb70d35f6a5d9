#pragma once
// Runs one test of the current test executable in a fresh child process, for behaviour that is
// fixed once per process (cached environment switches, one-time start-up state, crashes).
// By convention the child's test is named DISABLED_..., so it only runs when asked for.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace koc::test {

struct ChildResult {
    bool finished = false;  // exited normally within the deadline
    int exitCode = -1;
    QByteArray output;      // standard output and error, merged
};

// Applies "NAME=value" entries and "NAME" alone (removes the variable) to env.
void applyEnvironment(QProcessEnvironment& env, const QStringList& environment);

// `test` is the full name "Suite.Name"; `environment` holds extra "NAME=value" entries and
// "NAME" alone to remove a variable. Waits up to 60 s.
ChildResult runTestInChild(const QString& test, const QStringList& environment = {});

// Runs `program` with `arguments` and the extra environment as above; waits up to 60 s.
ChildResult runProgram(const QString& program, const QStringList& arguments,
                       const QStringList& environment = {});

}  // namespace koc::test
