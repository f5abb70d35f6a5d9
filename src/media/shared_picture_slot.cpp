/*
 * Keeps a ring slot's picture by reference and controls who may touch it. The producer acquires
 * key 0, calls hold and releases under the frame's key; the reader finds the slot with open,
 * acquires that key and ends with endRead. A picture nobody took is cleared by discardUnread, and
 * abandon retires the slot. Handles come from an atomic counter, and the table of weak pointers
 * has its own lock, apart from each slot's mutex.
 */
#include "media/shared_picture_slot.h"

#include <atomic>
#include <unordered_map>

namespace koc::media {
namespace {

// Handle -> slot. Weak entries: the registry never keeps a slot alive, it only lets the
// render side find one that its producer still owns (or that a reader still holds open).
struct Registry {
    std::mutex mutex;  // guards slots
    std::unordered_map<std::uint64_t, std::weak_ptr<SharedPictureSlot>> slots;
};

Registry& registry() {
    static Registry* r = new Registry();  // outlives every slot, also at exit
    return *r;
}

std::atomic<std::uint64_t> nextHandle{0x100};

}  // namespace

// Abandonment is tested first, so a retired slot reports Abandoned even while a reader still holds
// it or the key differs.
KeyedMutex::Acquire KeyedMutex::tryAcquire(std::uint64_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (abandoned_) return Acquire::Abandoned;
    if (held_ || key_ != key) return Acquire::Timeout;
    held_ = true;
    return Acquire::Acquired;
}

// This works on an abandoned mutex too, so a reader caught by abandon can still finish with
// endRead.
bool KeyedMutex::release(std::uint64_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!held_) return false;
    held_ = false;
    key_ = key;
    return true;
}

bool KeyedMutex::abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    return !held_;
}

std::uint64_t KeyedMutex::lastKey() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return key_;
}

bool KeyedMutex::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

SharedPictureSlot::SharedPictureSlot(std::uint64_t handle, int width, int height)
    : handle_(handle), width_(width), height_(height) {}

SharedPictureSlot::~SharedPictureSlot() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.slots.erase(handle_);
}

std::shared_ptr<SharedPictureSlot> SharedPictureSlot::create(int width, int height) {
    if (width <= 0 || height <= 0 || (width % 2) != 0 || (height % 2) != 0) return nullptr;
    const std::uint64_t handle = nextHandle.fetch_add(1);
    std::shared_ptr<SharedPictureSlot> slot(new SharedPictureSlot(handle, width, height));
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.slots[handle] = slot;
    return slot;
}

std::shared_ptr<SharedPictureSlot> SharedPictureSlot::open(std::uint64_t handle) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.slots.find(handle);
    if (it == r.slots.end()) return nullptr;
    return it->second.lock();
}

// The old picture is dropped before the checks, so a refused one leaves the slot empty. The new
// reference is stored ahead of the plane pointers, which are valid only as long as it is.
bool SharedPictureSlot::hold(const koc::DecodedFrame& p) {
    drop();
    if (!hasUsablePlanes(p) || p.width > width_ || p.height > height_) return false;
    PictureRef ref = PictureRef::of(p.source);
    if (!ref) return false;
    picture_.ref = std::move(ref);
    picture_.planes[0] = p.yPlane;
    picture_.planes[1] = p.uvPlane;
    picture_.planes[2] = p.vPlane;
    picture_.strides[0] = p.yStride;
    picture_.strides[1] = p.uvStride;
    picture_.strides[2] = p.vStride;
    picture_.planeCount = p.threePlanes() ? 3 : 2;
    picture_.width = p.width;
    picture_.height = p.height;
    return true;
}

void SharedPictureSlot::endRead() {
    drop();
    mutex_.release(0);
}

// Key 0 marks a free slot, so there is no published picture to discard under it. Otherwise
// tryAcquire settles the race with a reader: whichever side acquires first gets the picture, and
// the other is told Timeout.
bool SharedPictureSlot::discardUnread(std::uint64_t key) {
    if (key == 0 || mutex_.tryAcquire(key) != KeyedMutex::Acquire::Acquired) return false;
    drop();
    mutex_.release(0);
    return true;
}

// While a reader holds the mutex the picture must stay, as its planes are being read; that
// reader's endRead drops it.
void SharedPictureSlot::abandon() {
    if (mutex_.abandon()) drop();
}

}  // namespace koc::media
