/*
 * Lets a producer hand decoded pictures to a reader in the same process by a numeric handle.
 * create enters an object in a locked table of weak pointers, and open turns the handle back into
 * a shared pointer. hold stores a reference to the picture with its plane pointers, and the keyed
 * mutex passes the right to touch them from one side to the other. Both endRead and discardUnread
 * finish by releasing under key 0, which is what the producer acquires next.
 */
#include "media/shared_nv12_texture.h"

#include <atomic>
#include <unordered_map>

namespace koc::media {
namespace {

// Handle -> texture. Weak entries: the registry never keeps a texture alive, it only lets the
// render side find one that its producer still owns (or that a reader still holds open).
struct Registry {
    std::mutex mutex;  // guards textures
    std::unordered_map<std::uint64_t, std::weak_ptr<SharedNv12Texture>> textures;
};

Registry& registry() {
    static Registry* r = new Registry();  // outlives every texture, also at exit
    return *r;
}

std::atomic<std::uint64_t> nextHandle{0x100};

}  // namespace

// With the last release under key 42, tryAcquire(42) succeeds and a second try gets Timeout until
// the holder releases. The key starts at 0, so the producer can make the first acquisition.
KeyedMutex::Acquire KeyedMutex::tryAcquire(std::uint64_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (abandoned_) return Acquire::Abandoned;
    if (held_ || key_ != key) return Acquire::Timeout;
    held_ = true;
    return Acquire::Acquired;
}

bool KeyedMutex::release(std::uint64_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!held_) return false;
    held_ = false;
    key_ = key;
    return true;
}

// The flag is set and held_ read under one lock, so no acquisition can slip in between and the
// result tells the caller whether a holder remains.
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

SharedNv12Texture::SharedNv12Texture(std::uint64_t handle, int width, int height)
    : handle_(handle), width_(width), height_(height) {}

// This takes the registry lock, so the last reference must not be let go by code that already
// holds it.
SharedNv12Texture::~SharedNv12Texture() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.textures.erase(handle_);
}

std::shared_ptr<SharedNv12Texture> SharedNv12Texture::create(int width, int height) {
    if (width <= 0 || height <= 0 || (width % 2) != 0 || (height % 2) != 0) return nullptr;
    const std::uint64_t handle = nextHandle.fetch_add(1);
    std::shared_ptr<SharedNv12Texture> texture(new SharedNv12Texture(handle, width, height));
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.textures[handle] = texture;
    return texture;
}

std::shared_ptr<SharedNv12Texture> SharedNv12Texture::open(std::uint64_t handle) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.textures.find(handle);
    if (it == r.textures.end()) return nullptr;
    // An entry can outlast its object for a moment, until the destructor gets the registry lock;
    // lock() then returns null.
    return it->second.lock();
}

bool SharedNv12Texture::hold(const koc::DecodedFrame& p) {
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

// The picture goes before the release, because the producer may acquire key 0 and store a new one
// at once.
void SharedNv12Texture::endRead() {
    drop();
    mutex_.release(0);
}

bool SharedNv12Texture::discardUnread(std::uint64_t key) {
    if (key == 0 || mutex_.tryAcquire(key) != KeyedMutex::Acquire::Acquired) return false;
    drop();
    mutex_.release(0);
    return true;
}

void SharedNv12Texture::abandon() {
    if (mutex_.abandon()) drop();
}

}  // namespace koc::media
