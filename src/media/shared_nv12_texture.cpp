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

void KeyedMutex::abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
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
    : handle_(handle), width_(width), height_(height),
      pixels_(std::size_t(width) * std::size_t(height) * 3 / 2, 0) {}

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
    return it->second.lock();
}

}  // namespace koc::media
