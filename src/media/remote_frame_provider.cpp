/*
 * Keeps one QImage behind a mutex; readers receive implicitly shared copies, so the lock is held
 * only briefly.
 */
#include "media/remote_frame_provider.h"

RemoteFrameProvider::RemoteFrameProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage RemoteFrameProvider::requestImage(const QString&, QSize* size, const QSize&) {
    QImage copy = currentImage();
    // Measured on the local copy, so size matches the returned image even if setImage runs
    // meanwhile.
    if (size != nullptr) *size = copy.size();
    return copy;
}

void RemoteFrameProvider::setImage(QImage image) {
    QImage previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous.swap(image_);
        image_ = std::move(image);
    }
    // The old picture is freed outside the lock.
}

QImage RemoteFrameProvider::currentImage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return image_;
}
