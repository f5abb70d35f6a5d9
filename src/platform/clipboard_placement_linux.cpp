#include "platform/clipboard_placement.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <qpa/qplatformnativeinterface.h>

#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace koc::platform {

// Qt's Wayland platforms are "wayland" and "wayland-egl" (and those of its shell variants).
bool clipboardWriteNeedsFocus() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

namespace {

// The types an offer announced, in the order announced.
struct Offer {
    wl_data_offer* proxy = nullptr;
    std::vector<std::string> types;
};

void offerType(void* data, wl_data_offer*, const char* type) { static_cast<Offer*>(data)->types.emplace_back(type); }
void offerSourceActions(void*, wl_data_offer*, uint32_t) {}
void offerAction(void*, wl_data_offer*, uint32_t) {}
const wl_data_offer_listener offerListener = {offerType, offerSourceActions, offerAction};

}  // namespace

struct ClipboardTextWriter::SelectionWatch {
    wl_display* display = nullptr;
    wl_event_queue* queue = nullptr;
    wl_display* wrapped = nullptr;  // the display as a proxy whose new objects use `queue`
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    wl_data_device_manager* manager = nullptr;
    wl_data_device* device = nullptr;
    // Offers announced and not yet named the selection (or dropped); the selection's offer.
    std::map<wl_data_offer*, Offer> announced;
    std::optional<Offer> selection;
    // Each selection the compositor sends us also reaches Qt's own data device, which reports a
    // change: the events for ours are read by then and are handled there, so that offers do
    // not pile up between writes.
    QMetaObject::Connection drain;

    ~SelectionWatch() {
        QObject::disconnect(drain);
        if (queue) wl_display_dispatch_queue_pending(display, queue);
        for (auto& [proxy, offer] : announced) wl_data_offer_destroy(proxy);
        if (selection && selection->proxy) wl_data_offer_destroy(selection->proxy);
        if (device) {
            if (wl_data_device_get_version(device) >= WL_DATA_DEVICE_RELEASE_SINCE_VERSION)
                wl_data_device_release(device);
            else
                wl_data_device_destroy(device);
        }
        if (manager) wl_data_device_manager_destroy(manager);
        if (seat) {
            if (wl_seat_get_version(seat) >= WL_SEAT_RELEASE_SINCE_VERSION)
                wl_seat_release(seat);
            else
                wl_seat_destroy(seat);
        }
        if (registry) wl_registry_destroy(registry);
        if (wrapped) wl_proxy_wrapper_destroy(wrapped);
        // The releases above are requests: they must leave before the queue goes.
        if (display) wl_display_flush(display);
        if (queue) wl_event_queue_destroy(queue);
    }

    // One round trip on our own queue: every event the compositor sent before its answer,
    // the selection among them, has been seen here afterwards.
    bool sync() { return wl_display_roundtrip_queue(display, queue) >= 0; }

    bool selectionOffers(const std::string& type) const {
        return selection && std::find(selection->types.begin(), selection->types.end(), type) != selection->types.end();
    }

    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        auto* self = static_cast<SelectionWatch*>(data);
        // The first seat is the one Qt writes the clipboard on, as it has no other rule.
        if (!self->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
            self->seat = static_cast<wl_seat*>(
                wl_registry_bind(registry, name, &wl_seat_interface, std::min<uint32_t>(version, 5)));
        } else if (!self->manager && std::strcmp(interface, wl_data_device_manager_interface.name) == 0) {
            self->manager = static_cast<wl_data_device_manager*>(
                wl_registry_bind(registry, name, &wl_data_device_manager_interface, std::min<uint32_t>(version, 3)));
        }
    }
    static void globalRemove(void*, wl_registry*, uint32_t) {}

    static void dataOffer(void* data, wl_data_device*, wl_data_offer* proxy) {
        auto* self = static_cast<SelectionWatch*>(data);
        Offer& offer = self->announced[proxy];
        offer.proxy = proxy;
        wl_data_offer_add_listener(proxy, &offerListener, &offer);
    }
    // A drag over our windows: nothing of ours takes drops, so its offer is let go at once.
    static void enter(void* data, wl_data_device*, uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t, wl_data_offer* proxy) {
        static_cast<SelectionWatch*>(data)->drop(proxy);
    }
    static void leave(void*, wl_data_device*) {}
    static void motion(void*, wl_data_device*, uint32_t, wl_fixed_t, wl_fixed_t) {}
    static void dropped(void*, wl_data_device*) {}
    static void selectionChanged(void* data, wl_data_device*, wl_data_offer* proxy) {
        auto* self = static_cast<SelectionWatch*>(data);
        if (self->selection && self->selection->proxy) wl_data_offer_destroy(self->selection->proxy);
        self->selection.reset();
        const auto it = proxy ? self->announced.find(proxy) : self->announced.end();
        if (it == self->announced.end()) return;  // no selection (or an offer never announced)
        self->selection = std::move(it->second);
        self->announced.erase(it);
        // The listener's data pointed into the map's node: point it at the kept offer.
        wl_proxy_set_user_data(reinterpret_cast<wl_proxy*>(proxy), &*self->selection);
    }

    void drop(wl_data_offer* proxy) {
        if (!proxy) return;
        announced.erase(proxy);
        wl_data_offer_destroy(proxy);
    }
};

namespace {
const wl_registry_listener registryListener = {ClipboardTextWriter::SelectionWatch::global,
                                               ClipboardTextWriter::SelectionWatch::globalRemove};
const wl_data_device_listener deviceListener = {
    ClipboardTextWriter::SelectionWatch::dataOffer, ClipboardTextWriter::SelectionWatch::enter,
    ClipboardTextWriter::SelectionWatch::leave,     ClipboardTextWriter::SelectionWatch::motion,
    ClipboardTextWriter::SelectionWatch::dropped,   ClipboardTextWriter::SelectionWatch::selectionChanged};
}  // namespace

ClipboardTextWriter::ClipboardTextWriter() {
    if (!clipboardWriteNeedsFocus()) return;
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    auto* display = native ? static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display")) : nullptr;
    if (!display) return;
    auto watch = std::make_unique<SelectionWatch>();
    watch->display = display;
    watch->queue = wl_display_create_queue(display);
    watch->wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    if (!watch->queue || !watch->wrapped) return;
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(watch->wrapped), watch->queue);
    watch->registry = wl_display_get_registry(watch->wrapped);
    wl_registry_add_listener(watch->registry, &registryListener, watch.get());
    if (!watch->sync() || !watch->seat || !watch->manager) return;
    watch->device = wl_data_device_manager_get_data_device(watch->manager, watch->seat);
    wl_data_device_add_listener(watch->device, &deviceListener, watch.get());
    if (!watch->sync()) return;
    SelectionWatch* raw = watch.get();
    watch->drain = QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged,
                                    [raw] { wl_display_dispatch_queue_pending(raw->display, raw->queue); });
    watch_ = std::move(watch);
}

ClipboardTextWriter::~ClipboardTextWriter() = default;

bool ClipboardTextWriter::write(QClipboard& clipboard, const QString& text) {
    if (!watch_) {
        clipboard.setText(text);
        return clipboard.text() == text;
    }
    // A type no other write carries, of this process or another.
    const QString mark = QStringLiteral("application/x-koc-clipboard-write-%1-%2")
                             .arg(static_cast<long long>(::getpid()))
                             .arg(++writes_);
    auto* data = new QMimeData;
    data->setText(text);
    data->setData(mark, QByteArrayLiteral("1"));
    clipboard.setMimeData(data, QClipboard::Clipboard);
    if (watch_->sync() && watch_->selectionOffers(mark.toStdString())) return true;
    // Not taken: Qt would go on answering with this text as if it were the clipboard.
    clipboard.clear(QClipboard::Clipboard);
    return false;
}

}  // namespace koc::platform
