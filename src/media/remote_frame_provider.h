#pragma once
// Holder of the latest CPU picture of the session. The sink writes it on the decode thread,
// the GUI thread reads it for the controller's currentImage. One per process, created at
// start-up before the controller and handed to it; never added to a QML engine, so no
// image URL reaches it.
//
// Thread affinity: every member function may be called from any thread; each takes the
// provider's mutex only for a copy or an assignment.

#include <QImage>
#include <QQuickImageProvider>
#include <mutex>

// QML-facing, so in the global namespace like the other QML-facing classes.
class RemoteFrameProvider : public QQuickImageProvider {
public:
    RemoteFrameProvider();

    // A copy of the picture; its size goes to *size when given.
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
    void setImage(QImage image);
    QImage currentImage() const;

private:
    mutable std::mutex mutex_;  // guards image_
    QImage image_;
};
