#pragma once
// Scene-graph material that draws an NV12 picture from two plane textures (luma R8, chroma
// RG8) with a YUV-to-RGB shader built ahead of time for every RHI backend. Render thread
// only, like every scene-graph object.

#include <QByteArray>
#include <QSGMaterial>
#include <QSGTexture>
#include <QSize>
#include <cstdint>

class QRhiTexture;

namespace koc::media {

// One plane of an NV12 picture as a texture of the window's RHI. The bytes handed to
// setPixels are uploaded by the renderer at its next commit; they must stay unchanged until
// the frame that uses them has been submitted (implicit sharing keeps owned bytes alive;
// the owner of borrowed ones, QByteArray::fromRawData, keeps them).
class Nv12PlaneTexture final : public QSGTexture {
public:
    enum class Kind { Luma, Chroma };
    explicit Nv12PlaneTexture(Kind kind);
    ~Nv12PlaneTexture() override;

    // size in texels; bytes hold size.height() rows of `pitch` bytes.
    void setPixels(QByteArray bytes, int pitch, QSize size);
    // Drops the GPU texture (and any pending upload); the next commit makes a new one.
    void releaseResources();
    bool hasPixels() const { return size_.isValid() && !size_.isEmpty(); }
    // Bytes from setPixels that no commit has handed to the renderer yet.
    bool holdsUnsentPixels() const { return !pending_.isEmpty(); }

    qint64 comparisonKey() const override;
    QRhiTexture* rhiTexture() const override;
    QSize textureSize() const override { return size_; }
    bool hasAlphaChannel() const override { return false; }
    bool hasMipmaps() const override { return false; }
    void commitTextureOperations(QRhi* rhi, QRhiResourceUpdateBatch* resourceUpdates) override;

private:
    const Kind kind_;
    QRhiTexture* texture_ = nullptr;  // owned
    QRhi* rhi_ = nullptr;             // the RHI texture_ was made with
    QByteArray pending_;
    int pitch_ = 0;
    QSize size_;
    bool uploadPending_ = false;
};

class Nv12Material final : public QSGMaterial {
public:
    Nv12Material();

    QSGMaterialType* type() const override;
    QSGMaterialShader* createShader(QSGRendererInterface::RenderMode mode) const override;
    int compare(const QSGMaterial* other) const override;

    Nv12PlaneTexture luma{Nv12PlaneTexture::Kind::Luma};
    Nv12PlaneTexture chroma{Nv12PlaneTexture::Kind::Chroma};
    std::uint8_t colour = 0;             // Nv12Colour id
    float texClamp[4] = {1, 1, 1, 1};    // see the fragment shader
    // Both planes sampled nearest, one luma texel per device pixel at whole-pixel positions:
    // the shader program without the clamps, which such sampling never needs.
    bool pixelForPixelDrawing = false;
};

}  // namespace koc::media
