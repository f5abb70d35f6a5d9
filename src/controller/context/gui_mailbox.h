#pragma once
// Runs calls posted from any thread on the thread that owns the mailbox (the GUI thread), in
// the order they were posted.
//
// The calls travel through a queue under a std::mutex and only a bare wake-up goes through
// Qt's event queue. The hand-off of each call's data is therefore ordered by a lock that
// ThreadSanitizer sees; an event object allocated on the worker and read on the GUI thread
// would be ordered only by Qt's own futex-based locks, which it cannot see.

#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

namespace koc {

class GuiMailbox final : public QObject {
    Q_OBJECT
public:
    explicit GuiMailbox(QObject* parent = nullptr);
    ~GuiMailbox() override;  // calls not yet run are dropped unrun

    // Any thread. Never runs the call inline, even on the owner's thread.
    void post(std::function<void()> call);

private Q_SLOTS:
    void drain();  // owner's thread only

private:
    std::mutex lock_;                          // guards calls_
    std::deque<std::function<void()>> calls_;  // non-empty exactly while a wake-up is queued
};

// A way into a mailbox for callers that may outlive it (a callback kept by an object the
// owner hands out): posts go through while the owner lives and are dropped once it has closed
// the gate. Any thread; close() on the owner's thread, before the mailbox goes.
class GuiPostGate {
public:
    explicit GuiPostGate(GuiMailbox* mailbox) : mailbox_(mailbox) {}
    // False, dropping the call, once closed.
    bool post(std::function<void()> call);
    void close();

private:
    std::mutex lock_;  // guards mailbox_; held while posting, so close() waits for a post in flight
    GuiMailbox* mailbox_;
};

}  // namespace koc
