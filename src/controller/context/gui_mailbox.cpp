#include "controller/context/gui_mailbox.h"

#include <QThread>

namespace koc {

GuiMailbox::GuiMailbox(QObject* parent) : QObject(parent) {}

GuiMailbox::~GuiMailbox() = default;

void GuiMailbox::post(std::function<void()> call) {
    bool wake = false;
    {
        std::lock_guard lock(lock_);
        wake = calls_.empty();
        calls_.push_back(std::move(call));
    }
    // Invoked by name, so the queued event is made and read inside Qt and carries no data.
    if (wake) QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection);
}

void GuiMailbox::drain() {
    Q_ASSERT(QThread::currentThread() == thread());
    std::deque<std::function<void()>> calls;
    {
        std::lock_guard lock(lock_);
        calls.swap(calls_);
    }
    for (auto& call : calls) call();
}

bool GuiPostGate::post(std::function<void()> call) {
    std::lock_guard lock(lock_);
    if (!mailbox_) return false;
    mailbox_->post(std::move(call));
    return true;
}

void GuiPostGate::close() {
    std::lock_guard lock(lock_);
    mailbox_ = nullptr;
}

}  // namespace koc
