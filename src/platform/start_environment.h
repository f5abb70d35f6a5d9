#pragma once
// The environment of the programs the client starts (the desktop's opener, and through it the
// package installer): the one the client itself was started with. Before its application
// object exists the client sets variables for its own Qt (the platform it asks for, how its
// scene graph draws) and keeps them for the whole run, since Qt's threads read the
// environment; a program it starts that uses Qt as well would take them for its own, so it
// gets the environment as it was before them and chooses as it would if the user had started
// it.
//
// Threads: the StartEnvironment is made on the GUI thread before any other thread exists and
// before the client sets a variable; startedProgramEnvironment() is called on the GUI thread.

#include <QProcessEnvironment>

namespace koc::platform {

// Keeps the environment as it is at construction for as long as it exists; at most one at a
// time (main holds it for the run).
class StartEnvironment {
public:
    StartEnvironment();
    ~StartEnvironment();
    StartEnvironment(const StartEnvironment&) = delete;
    StartEnvironment& operator=(const StartEnvironment&) = delete;

private:
    QProcessEnvironment kept_;
};

// The environment the StartEnvironment that exists keeps; without one, the current one.
QProcessEnvironment startedProgramEnvironment();

}  // namespace koc::platform
