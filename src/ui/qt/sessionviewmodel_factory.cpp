// SessionViewModel: creation through the layout-checked factory, and construction.
#include "ui/qt/sessionviewmodel.h"
#include "controller/clipboard/clipboard_text_feature.h"
#include "controller/receive/receive_feature.h"
#include "controller/context/gui_mailbox.h"
#include "controller/paste/paste_feature.h"
#include "controller/input/input_feature.h"
#include "controller/transfers/interface.h"

#include "base/log.h"
#include "controller/audio/audio_feature.h"
#include "controller/dualscreen/dual_screen_feature.h"
#include "base/settings.h"
#include "base/settings_keys.h"
#include "media/video_pipeline.h"
#include "session/remote_session.h"
#include "session/session_transport.h"
#include "controller/controls/session_controls_feature.h"
#include "controller/crossnet/crossnet_feature.h"
#include "controller/displays/displays_feature.h"
#include "ui/qt/dual_host_adapter.h"
#include "controller/presentation/presentation_feature.h"
#include "controller/presentation/statistics_feature.h"

#include <cstdlib>
#include <exception>
#include <cstring>
#include <new>

namespace sk = koc::settingskey;

// Creates and constructs the session view model. createSessionViewModel compares the caller's
// layout token with its own, and turns a mismatch or an exception from construction into a null
// pointer. The class's operator new zero-fills the block before the constructor runs. The
// constructor then builds the features in dependency order, since later ones take references to
// earlier ones, reads the saved settings and ends with buildMachinery, whose failure needs an
// ordered shutdown before the exception goes on.
void* SessionViewModel::operator new(std::size_t size) {
    void* p = ::operator new(size);
    std::memset(p, 0, size);
    return p;
}

// Pairs with the class's own operator new, which takes its memory from the global one.
void SessionViewModel::operator delete(void* p) noexcept { ::operator delete(p); }

std::unique_ptr<SessionViewModel> createSessionViewModel(RemoteFrameProvider* provider,
                                                         std::uint64_t layoutToken) {
    // The caller's token was computed from the class layout it was compiled with. If the two
    // differ, both sides would disagree on size and member offsets, so nothing is allocated.
    const std::uint64_t own = sessionViewModelLayoutToken();
    if (layoutToken != own) {
        koc::appLog(stderr,
                    "[App] SessionViewModel ABI mismatch: caller=0x%016llx implementation=0x%016llx\n",
                    static_cast<unsigned long long>(layoutToken), static_cast<unsigned long long>(own));
        return nullptr;
    }
    try {
        return std::unique_ptr<SessionViewModel>(
            new SessionViewModel(provider, nullptr, SessionViewModel::AbiConstructionToken()));
    } catch (const std::exception& error) {
        // A worker thread could not be started: no controller, which start-up treats like a
        // refused one.
        koc::appLog(stderr, "[App] SessionViewModel construction failed: %s\n", error.what());
        return nullptr;
    }
}

// The order of the steps is a constraint: a feature that is dereferenced as an argument must
// already exist.
SessionViewModel::SessionViewModel(RemoteFrameProvider* provider, QObject* parent,
                                   AbiConstructionToken)
    : QObject(parent) {
    buildCrossNetworkFeature();
    m_dualHost = std::make_unique<SessionViewModelDualHost>(*this);
    // Dereferences m_dualHost and m_crossnet, so both must be set before this line.
    m_dual = std::make_unique<koc::controller::DualScreenFeature>(m_ctx, *m_dualHost, *m_crossnet, this);
    using Dual = koc::controller::DualScreenFeature;
    connect(m_dual.get(), &Dual::dualDisplayMappingChanged, this, &SessionViewModel::dualDisplayMappingChanged);
    connect(m_dual.get(), &Dual::dualScreenChanged, this, &SessionViewModel::dualScreenChanged);
    connect(m_dual.get(), &Dual::dualScreenNoticeChanged, this, &SessionViewModel::dualScreenNoticeChanged);
    connect(m_dual.get(), &Dual::dualScreenEnabledChanged, this, &SessionViewModel::dualScreenEnabledChanged);
    connect(m_dual.get(), &Dual::displaysChanged, this, &SessionViewModel::displaysChanged);
    buildDisplaysFeature();
    buildControlsFeature();
    m_ctx.setStatusSinks({[this](const QString& text, bool busy) { setStatusText(text, busy); },
                          [this](const QString& text) { setFailed(text); }});
    buildFileTransfers();
    buildPasteFeature();
    m_audio = std::make_unique<koc::controller::AudioFeature>(m_ctx);
    connect(m_audio.get(), &koc::controller::AudioFeature::mutedChanged, this, &SessionViewModel::mutedChanged);
    buildReceiveFeature();
    // Needs m_paste, and the input feature on the next line needs this object, m_paste and m_dual.
    m_clipboardText = std::make_unique<koc::controller::ClipboardTextFeature>(m_ctx, *m_paste);
    m_input = std::make_unique<koc::controller::InputFeature>(m_ctx, *m_clipboardText, *m_paste, *m_dual);
    // A direct connection forwards the signal at once in the emitting thread instead of queueing
    // it.
    connect(m_clipboardText.get(), &koc::controller::ClipboardTextFeature::clipboardSyncChanged, this,
            &SessionViewModel::clipboardSyncChanged, Qt::DirectConnection);
    connect(m_input.get(), &koc::controller::InputFeature::remoteCursorShapeChanged, this,
            &SessionViewModel::remoteCursorShapeChanged, Qt::DirectConnection);
    // Runs before buildMachinery, so the saved host, port and codec preference are already in
    // place there.
    readSettings();
    try {
        buildMachinery(provider);
    } catch (...) {
        // The members stop their own threads as they go; the audio worker is joined first, while
        // everything it may reach still stands.
        m_ctx.destroying.store(true);
        m_ctx.postGate()->close();
        m_audio->stopWorker();
        m_receive->joinSweep();
        throw;
    }
}

// An empty or missing host or port leaves the member's present value alone, while the HEVC
// preference falls back to false.
void SessionViewModel::readSettings() {
    const auto settings = koc::controller::ControllerContext::openSettings();
    const QString lastHost = settings->value(QLatin1String(sk::kConnectionLastHost)).toString();
    if (!lastHost.isEmpty()) m_host = lastHost;
    const QString lastPort = settings->value(QLatin1String(sk::kConnectionLastPort)).toString();
    if (!lastPort.isEmpty()) m_port = lastPort;
    m_preferHevc = settings->value(QLatin1String(sk::kVideoPreferHevc), false).toBool();
}
