#pragma once
// The X CLIPBOARD selection owned on a connection and a thread of our own.
//
// A QMimeData cannot serve content that is not there yet: Qt answers selection requests on the
// GUI thread at once and deletes the data when the selection is lost. Files offered by the
// device exist only after the first paste has pulled them, so the paste target's request must
// wait on a thread that is free to block. SelectionOwner keeps its own XCB connection and an
// event thread that answers TARGETS and TIMESTAMP at once and hands every content request to
// a small pool of request threads, which may block in SelectionSource::content until the
// content exists (or the source gives up). A reply larger than one X request is refused
// rather than split into INCR pieces: what is served here (a few URIs) is far smaller.
//
// "Current" means the X server still names our window as the owner of CLIPBOARD for the
// source now served; asking costs one round trip and reads no content, so it never starts a
// pull. A source that served content and then lost the selection is kept for `retention`
// after the loss, because a file manager may still be copying from what it was given.
//
// Threads: claim, release, isCurrent and the destructor may be called from any thread (the
// GUI thread in the program). The event thread owns the selection bookkeeping; request
// threads only call the source and write the reply. Sources are called without any lock of
// the owner held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace koc::platform {

// What the owner serves. Implemented by the virtual file clipboard.
class SelectionSource {
public:
    virtual ~SelectionSource() = default;

    // The targets served besides TARGETS and TIMESTAMP, as atom names ("text/uri-list").
    // Fixed for the life of the source; called on the claiming thread.
    virtual std::vector<std::string> targets() const = 0;

    // The bytes for `target` (one of targets()) asked for by the window `requestor`; nullopt
    // refuses the request (the reply carries property None). Called on a request thread,
    // never with a lock of the owner held; may block until the content exists.
    virtual std::optional<std::string> content(const std::string& target, std::uint32_t requestor) = 0;

    // True once content() has handed out bytes. Decides the retention after a loss.
    virtual bool served() const = 0;

    // The selection went to another owner (or was given up): called once, on the event
    // thread or the releasing thread. Content requests already queued are still answered.
    virtual void selectionLost() = 0;

    // The owner is closing: any wait in content() must end soon. Any thread.
    virtual void abandon() = 0;
};

class SelectionOwner {
public:
    struct Options {
        // How long a source that served content is kept after it lost the selection.
        std::chrono::milliseconds retention = std::chrono::minutes(10);
        // Request threads; a content request beyond `queueLimit` waiting ones is refused.
        int requestThreads = 3;
        int queueLimit = 16;
    };

    // Connects to `display` (empty: $DISPLAY) and starts the event and request threads.
    // Null with `reason` set when there is no display or a thread cannot start.
    static std::shared_ptr<SelectionOwner> open(const std::string& display, std::string& reason,
                                                const Options& options);
    static std::shared_ptr<SelectionOwner> open(const std::string& display, std::string& reason) {
        return open(display, reason, Options{});
    }

    // The process's owner on $DISPLAY, opened on first use and opened again when $DISPLAY
    // names another display, the last attempt failed or the server dropped its connection.
    // Null with `reason` without a display.
    static std::shared_ptr<SelectionOwner> shared(std::string& reason);
    // The process's owner when one is open, without opening one.
    static std::shared_ptr<SelectionOwner> sharedIfOpen();

    // Gives up the selection, ends the sources' waits, joins every thread, disconnects.
    ~SelectionOwner();
    SelectionOwner(const SelectionOwner&) = delete;
    SelectionOwner& operator=(const SelectionOwner&) = delete;

    // Takes CLIPBOARD for `source`, which replaces the source served before (that one loses).
    // True when the X server confirmed the ownership; false with `reason` otherwise.
    [[nodiscard]] bool claim(std::shared_ptr<SelectionSource> source, std::string& reason);

    // True while `source` is the one served and the server names our window as the owner.
    // One round trip; no content is read. Null `source`: any source of ours.
    bool isCurrent(const SelectionSource* source) const;

    // Gives CLIPBOARD up when `source` is the one served; otherwise nothing.
    void release(const SelectionSource* source);

    // The display this owner is connected to, as given to open().
    const std::string& display() const;

    struct Impl;

private:
    explicit SelectionOwner(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace koc::platform
