/*
 * Joins features to the GUI thread, the session, the settings and the locale by thin forwarding
 * calls. Work from other threads goes through the mailbox; control messages go straight to the
 * session.
 */
#include "controller/context/controller_context.h"

#include "base/settings.h"
#include "controller/context/gui_mailbox.h"
#include "locale/app_locale.h"
#include "session/remote_session.h"

#include <QSettings>

#include <chrono>

namespace koc::controller {

// The gate is built from mailbox_, so mailbox_ must stay declared before postGate_ in the class.
ControllerContext::ControllerContext(QObject* owner)
    : mailbox_(new GuiMailbox(owner)), postGate_(std::make_shared<GuiPostGate>(mailbox_)) {}

ControllerContext::~ControllerContext() = default;

void ControllerContext::post(std::function<void()> call) const { mailbox_->post(std::move(call)); }

bool ControllerContext::sendControl(const char* type, const std::string& body) const {
    // A null session gives false, like a refused send.
    return session && session->sendIfAuthenticated(type, body);
}

std::int64_t ControllerContext::steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::unique_ptr<QSettings> ControllerContext::openSettings() { return koc::openAppSettings(); }

QString ControllerContext::localizedText(const char* key) { return AppLocale::lookup(QString::fromLatin1(key)); }

}  // namespace koc::controller
