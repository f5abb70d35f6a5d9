#pragma once
// Scene-graph material that draws a YUV 4:2:0 picture from its plane textures, in the
// picture's own layout: NV12 (luma R8, interleaved chroma RG8) or three planes (luma, U and
// V, R8 each), with a YUV-to-RGB shader built ahead of time for every RHI backend. Render
// thread only, like every scene-graph object.

#include <QByteArray>
#include <QSGMaterial>
#include <QSGTexture>
#include <QSize>
#include <cstdint>

class QRhiTexture;

namespace koc::media {

// One plane of a picture as a texture of the window's RHI, or the whole picture already
// converted to 32-bit RGB for the scene graph's own texture materials. The bytes handed to
// setPixels are uploaded by the renderer at its next commit; they must stay unchanged until
// the frame that uses them has been submitted (implicit sharing keeps owned bytes alive;
// the owner of borrowed ones, QByteArray::fromRawData, keeps them).
class PictureTexture final : public QSGTexture {
public:
    enum class Kind {
        Luma,         // R8
        Chroma,       // RG8: interleaved U,V
        ChromaPlane,  // R8: U or V alone
        Bgra,         // BGRA8: a converted picture, bytes B, G, R, A
        Rgba,         // RGBA8: a converted picture, bytes R, G, B, A
    };
    explicit PictureTexture(Kind kind);
    ~PictureTexture() override;

    // The plane's kind from the next commit on (a texture of another format is remade).
    void setKind(Kind kind) { kind_ = kind; }

    // size: the texture in texels; bytes hold region.height() rows of `pitch` bytes, the
    // texels of region (at most size) from the top-left corner; the rest is never sampled.
    void setPixels(QByteArray bytes, int pitch, QSize size, QSize region);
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
    Kind kind_;
    QRhiTexture* texture_ = nullptr;  // owned
    QRhi* rhi_ = nullptr;             // the RHI texture_ was made with
    QByteArray pending_;
    int pitch_ = 0;
    QSize size_;
    QSize region_;
    bool uploadPending_ = false;
};

class Nv12Material final : public QSGMaterial {
public:
    Nv12Material();

    QSGMaterialType* type() const override;
    QSGMaterialShader* createShader(QSGRendererInterface::RenderMode mode) const override;
    int compare(const QSGMaterial* other) const override;

    PictureTexture luma{PictureTexture::Kind::Luma};
    // NV12: the interleaved chroma (RG8); three planes: U, with V in `v`.
    PictureTexture chroma{PictureTexture::Kind::Chroma};
    PictureTexture v{PictureTexture::Kind::ChromaPlane};
    bool threePlanes = false;
    std::uint8_t colour = 0;             // Nv12Colour id
    float texClamp[4] = {1, 1, 1, 1};    // see the fragment shader
    // Both planes sampled nearest, one luma texel per device pixel at whole-pixel positions:
    // the shader program without the clamps, which such sampling never needs.
    bool pixelForPixelDrawing = false;
};

}  // namespace koc::media
