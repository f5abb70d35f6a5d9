/*
 * Turns a picture's plane bytes into RHI textures and draws them with one of four YUV-to-RGB
 * shader programs. setPixels only stores bytes; the upload is recorded later, when the shader's
 * updateSampledImage calls commitTextureOperations for the plane being bound. The material's two
 * flags select both its type and its program, so they must be set before the renderer asks for
 * either.
 */
#include "media/nv12_material.h"

#include <QSGMaterialShader>
#include <cstring>
#include <private/qrhi_p.h>

#include "media/nv12_colour.h"

namespace koc::media {
namespace {

// Byte offsets of the uniform block shared by both shader stages (std140).
constexpr int kMatrixOffset = 0;
// The 64-byte matrix comes first, so the four vectors fill bytes 64 to 127, the clamps 128 to 143
// and the opacity 144 to 147, which makes 148 in all. The shaders' uniform block must change
// together with these offsets.
constexpr int kCoefficientsOffset = 64;  // luma, u, v, bias, 16 bytes each
constexpr int kTexClampOffset = 128;
constexpr int kOpacityOffset = 144;
constexpr int kUniformBytes = 148;

class Nv12MaterialShader final : public QSGMaterialShader {
public:
    Nv12MaterialShader(bool pixelForPixel, bool threePlanes) {
        setShaderFileName(VertexStage, QStringLiteral(":/koc/media/shaders/nv12.vert.qsb"));
        static const QString kFragment[2][2] = {
            {QStringLiteral(":/koc/media/shaders/nv12.frag.qsb"),
             QStringLiteral(":/koc/media/shaders/nv12_pixel_for_pixel.frag.qsb")},
            {QStringLiteral(":/koc/media/shaders/yuv420p.frag.qsb"),
             QStringLiteral(":/koc/media/shaders/yuv420p_pixel_for_pixel.frag.qsb")},
        };
        // Indexed in the same order as the table in Nv12Material::type, so that one type never
        // stands for two programs.
        setShaderFileName(FragmentStage, kFragment[threePlanes ? 1 : 0][pixelForPixel ? 1 : 0]);
    }

    // Rewrites the whole block and reports a change on each call, so new colours or clamps need no
    // comparison with the previous material.
    bool updateUniformData(RenderState& state, QSGMaterial* newMaterial, QSGMaterial*) override {
        auto* m = static_cast<Nv12Material*>(newMaterial);
        QByteArray* buf = state.uniformData();
        Q_ASSERT(buf->size() >= kUniformBytes);
        char* d = buf->data();
        const QMatrix4x4 mvp = state.combinedMatrix();
        std::memcpy(d + kMatrixOffset, mvp.constData(), 64);
        const float opacity = state.opacity();
        const Nv12ShaderCoefficients c = nv12ShaderCoefficients(m->colour, opacity);
        std::memcpy(d + kCoefficientsOffset, c.y, 16);
        std::memcpy(d + kCoefficientsOffset + 16, c.u, 16);
        std::memcpy(d + kCoefficientsOffset + 32, c.v, 16);
        std::memcpy(d + kCoefficientsOffset + 48, c.bias, 16);
        std::memcpy(d + kTexClampOffset, m->texClamp, 16);
        std::memcpy(d + kOpacityOffset, &opacity, 4);
        return true;
    }

    void updateSampledImage(RenderState& state, int binding, QSGTexture** texture, QSGMaterial* newMaterial,
                            QSGMaterial*) override {
        auto* m = static_cast<Nv12Material*>(newMaterial);
        PictureTexture* plane = binding == 1   ? &m->luma
                                  : binding == 2 ? &m->chroma
                                  : binding == 3 ? &m->v
                                                 : nullptr;
        // A binding without a plane leaves *texture as the renderer passed it.
        if (plane == nullptr) return;
        // Materials upload their own textures: the renderer only binds what it gets here.
        plane->commitTextureOperations(state.rhi(), state.resourceUpdateBatch());
        *texture = plane;
    }
};

QRhiTexture::Format formatOf(PictureTexture::Kind kind) {
    switch (kind) {
    case PictureTexture::Kind::Chroma:
        return QRhiTexture::RG8;
    case PictureTexture::Kind::Bgra:
        return QRhiTexture::BGRA8;
    case PictureTexture::Kind::Rgba:
        return QRhiTexture::RGBA8;
    case PictureTexture::Kind::Luma:
    case PictureTexture::Kind::ChromaPlane:
        break;
    }
    // Both single-byte kinds leave the switch to get here; with no default case, a compiler can
    // warn about a new Kind that is not handled.
    return QRhiTexture::R8;
}

}  // namespace

PictureTexture::PictureTexture(Kind kind) : kind_(kind) {
    setFiltering(QSGTexture::Linear);
    setMipmapFiltering(QSGTexture::None);
    setHorizontalWrapMode(QSGTexture::ClampToEdge);
    setVerticalWrapMode(QSGTexture::ClampToEdge);
}

PictureTexture::~PictureTexture() { releaseResources(); }

// Touches no GPU object. A second call before the next commit replaces bytes that were never sent,
// and region is cut to size so that an upload cannot reach outside the texture.
void PictureTexture::setPixels(QByteArray bytes, int pitch, QSize size, QSize region) {
    pending_ = std::move(bytes);
    pitch_ = pitch;
    size_ = size;
    region_ = region.boundedTo(size);
    uploadPending_ = true;
}

void PictureTexture::releaseResources() {
    if (texture_ != nullptr) {
        // deleteLater keeps the texture until frames in flight that use it are done.
        texture_->deleteLater();
        texture_ = nullptr;
    }
    rhi_ = nullptr;
    pending_.clear();
    // With an empty size hasPixels answers false and commits return early until the next
    // setPixels.
    size_ = QSize();
    region_ = QSize();
    uploadPending_ = false;
}

// The renderer compares these keys to tell textures apart; until a GPU texture exists, the
// object's own address keeps two of them distinct.
qint64 PictureTexture::comparisonKey() const {
    return texture_ != nullptr ? qint64(quintptr(texture_)) : qint64(quintptr(this));
}

QRhiTexture* PictureTexture::rhiTexture() const { return texture_; }

void PictureTexture::commitTextureOperations(QRhi* rhi, QRhiResourceUpdateBatch* resourceUpdates) {
    if (!size_.isValid() || size_.isEmpty()) return;
    const QRhiTexture::Format format = formatOf(kind_);
    // A texture belongs to the RHI that made it, and its size and format are fixed at creation, so
    // a change in one of the three needs a new texture.
    if (texture_ != nullptr && (rhi_ != rhi || texture_->pixelSize() != size_ || texture_->format() != format)) {
        texture_->deleteLater();
        texture_ = nullptr;
    }
    if (texture_ == nullptr) {
        texture_ = rhi->newTexture(format, size_);
        if (!texture_->create()) {
            // No frame has used this texture yet, so it can be deleted at once. The pending bytes
            // stay, and the next commit tries again.
            delete texture_;
            texture_ = nullptr;
            return;
        }
        rhi_ = rhi;
        uploadPending_ = true;
    }
    if (!uploadPending_ || pending_.isEmpty()) return;
    QRhiTextureSubresourceUploadDescription plane(pending_);
    // Rows may be padded beyond the visible texels: the stride steps over the padding, and the
    // source size limits the copy to region.
    plane.setDataStride(quint32(pitch_));
    plane.setSourceSize(region_);
    resourceUpdates->uploadTexture(texture_, QRhiTextureUploadDescription({0, 0, plane}));
    uploadPending_ = false;
    // The batch holds its own reference until the upload ran; dropping ours means a
    // borrowed (directly sampled) plane is never read again after its picture is replaced.
    pending_.clear();
}

Nv12Material::Nv12Material() { setFlag(QSGMaterial::Blending, false); }

QSGMaterialType* Nv12Material::type() const {
    // One type per shader program: the renderer looks the program up by type.
    static QSGMaterialType types[2][2];
    // Only the addresses matter, and being static they stay the same for all materials.
    return &types[threePlanes ? 1 : 0][pixelForPixelDrawing ? 1 : 0];
}

QSGMaterialShader* Nv12Material::createShader(QSGRendererInterface::RenderMode) const {
    return new Nv12MaterialShader(pixelForPixelDrawing, threePlanes);
}

// Two different materials never compare equal, because each owns its plane textures and must not
// be merged into a batch with another. The address merely gives a stable order.
int Nv12Material::compare(const QSGMaterial* other) const {
    const auto* o = static_cast<const Nv12Material*>(other);
    if (this == o) return 0;
    return this < o ? -1 : 1;
}

}  // namespace koc::media
