#include "media/nv12_frame_sharer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "base/log.h"

namespace koc::media {
namespace {

std::atomic<std::uint64_t> frameKeyCounter{1};

int alignUp(int value, int alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

std::uint64_t Nv12FrameSharer::peekNextFrameKey() { return frameKeyCounter.load(); }

void Nv12FrameSharer::configure(std::size_t slotCount) {
    release();
    std::lock_guard<std::mutex> lock(ringsMutex_);
    slotCount_ = std::max<std::size_t>(slotCount, 1);
    configured_ = true;
}

void Nv12FrameSharer::setUnreadOwner(UnreadOwner owner) {
    std::lock_guard<std::mutex> lock(ringsMutex_);
    unreadOwner_ = std::move(owner);
}

bool Nv12FrameSharer::ownerMayTake(const Slot& slot) const {
    return slot.key != 0 && unreadOwner_ && unreadOwner_(slot.key);
}

void Nv12FrameSharer::release() {
    std::lock_guard<std::mutex> lock(ringsMutex_);
    clearSlots(current_);
    for (Ring& ring : retired_) clearSlots(ring);
    retired_.clear();
    nextSlot_ = 0;
    lastPublished_.reset();
    last_ = Publication{};
    configured_ = false;
}

void Nv12FrameSharer::clearSlots(Ring& ring) {
    // A reader may still hold a slot open; abandoning tells it the picture will never come,
    // and lets the slot's picture go now, or when that reader ends reading.
    for (Slot& slot : ring.entries) {
        if (slot.shared) slot.shared->abandon();
    }
    ring.entries.clear();
    ring.width = 0;
    ring.height = 0;
}

std::vector<std::uint64_t> Nv12FrameSharer::currentRingHandles() const {
    std::lock_guard<std::mutex> lock(ringsMutex_);
    std::vector<std::uint64_t> handles;
    for (const Slot& slot : current_.entries) handles.push_back(slot.shared ? slot.shared->handle() : 0);
    return handles;
}

bool Nv12FrameSharer::ensureSlots(int width, int height) {
    if (!current_.entries.empty() && current_.entries.front().shared) {
        if (current_.entries.size() == slotCount_ && current_.width == width && current_.height == height) {
            return true;
        }
        // Pictures of the old size that nobody took will never be shown: let them go now.
        for (Slot& slot : current_.entries) {
            if (slot.shared->discardUnread(slot.key)) slot.key = 0;
        }
        retired_.push_back(std::move(current_));
        current_ = Ring{};
        lastPublished_.reset();
        while (retired_.size() > kMaxRetiredRings) {
            clearSlots(retired_.front());
            retired_.pop_front();
        }
    }
    current_.entries.assign(slotCount_, Slot{});
    for (Slot& slot : current_.entries) {
        slot.shared = SharedPictureSlot::create(width, height);
        if (!slot.shared) {
            appLog(stderr, "[GpuShare] shared NV12 texture %dx%d could not be created\n", width, height);
            clearSlots(current_);
            return false;
        }
    }
    current_.width = width;
    current_.height = height;
    last_.textureWidth = width;
    last_.textureHeight = height;
    nextSlot_ = 0;
    appLogVerbose(stderr, "[GpuShare] shared NV12 texture created: %dx%d\n", width, height);
    return true;
}

std::optional<std::size_t> Nv12FrameSharer::takeFreeSlot() {
    const std::size_t n = current_.entries.size();
    // Small rings cannot afford to leave unread pictures parked: take back every published
    // slot except the one the render side should read next and those its owner may still take.
    if (n < 4) {
        for (std::size_t i = 0; i < n; ++i) {
            Slot& slot = current_.entries[i];
            if (lastPublished_ == i || slot.key == 0 || ownerMayTake(slot)) continue;
            if (slot.shared->discardUnread(slot.key)) slot.key = 0;
        }
    }
    for (std::size_t step = 0; step < n; ++step) {
        const std::size_t i = (nextSlot_ + step) % n;
        if (current_.entries[i].shared->keyedMutex().tryAcquire(0) == KeyedMutex::Acquire::Acquired) {
            return i;
        }
    }
    if (n >= 4) {
        // Everything is published and unread (or held by the reader): overwrite the oldest
        // unread picture, never the newest one, which the render side is about to take, nor
        // one its owner may still take (this picture is then the one lost). A slot the reader
        // still holds is skipped for the next oldest.
        std::vector<std::size_t> unread;
        for (std::size_t i = 0; i < n; ++i) {
            const Slot& slot = current_.entries[i];
            if (lastPublished_ != i && slot.key != 0 && !ownerMayTake(slot)) unread.push_back(i);
        }
        std::sort(unread.begin(), unread.end(), [this](std::size_t a, std::size_t b) {
            return current_.entries[a].key < current_.entries[b].key;
        });
        for (std::size_t i : unread) {
            Slot& slot = current_.entries[i];
            if (slot.shared->keyedMutex().tryAcquire(slot.key) == KeyedMutex::Acquire::Acquired) {
                return i;
            }
        }
    }
    return std::nullopt;
}

Nv12FrameSharer::PublishResult Nv12FrameSharer::publish(const DecodedFrame& picture) {
    std::lock_guard<std::mutex> lock(ringsMutex_);
    if (!configured_ || !hasUsablePlanes(picture) || picture.source == nullptr) return kUnavailable;
    const int surfaceWidth = alignUp(picture.width, kSurfaceAlignment);
    const int surfaceHeight = alignUp(picture.height, kSurfaceAlignment);
    if (!ensureSlots(surfaceWidth, surfaceHeight)) return kUnavailable;

    letGoOfUnreadTheOwnerLeft();
    const std::optional<std::size_t> index = takeFreeSlot();
    if (!index) return kBusy;
    nextSlot_ = (*index + 1) % current_.entries.size();

    Slot& slot = current_.entries[*index];
    SharedPictureSlot& shared = *slot.shared;
    // The slot takes a reference to the decoder's picture: no plane is copied. An overwritten
    // unread picture is let go here.
    if (!shared.hold(picture)) {
        slot.key = 0;
        shared.keyedMutex().release(0);
        return kUnavailable;
    }
    const std::uint64_t key = frameKeyCounter.fetch_add(1);
    if (!shared.keyedMutex().release(key)) return kUnavailable;
    slot.key = key;
    lastPublished_ = *index;
    last_ = Publication{shared.handle(), key, shared.width(), shared.height(), picture.width,
                        picture.height};
    return kPublished;
}

void Nv12FrameSharer::letGoOfUnreadTheOwnerLeft() {
    if (!unreadOwner_) return;
    // Before this publication, so that the picture published now is never among them; a
    // picture the reader took meanwhile stays with it (discardUnread then declines).
    for (Slot& slot : current_.entries) {
        if (slot.key != 0 && !ownerMayTake(slot) && slot.shared->discardUnread(slot.key)) slot.key = 0;
    }
}

std::size_t Nv12FrameSharer::discardUnread() {
    std::lock_guard<std::mutex> lock(ringsMutex_);
    std::size_t discarded = 0;
    const auto discardRing = [&discarded](Ring& ring) {
        for (Slot& slot : ring.entries) {
            if (slot.shared && slot.shared->discardUnread(slot.key)) {
                slot.key = 0;
                ++discarded;
            }
        }
    };
    discardRing(current_);
    for (Ring& ring : retired_) discardRing(ring);
    lastPublished_.reset();
    return discarded;
}

}  // namespace koc::media
