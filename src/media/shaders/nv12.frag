#version 440
// Fragment stage of the NV12 material: samples the luma (R8) and interleaved chroma (RG8)
// planes and converts to premultiplied RGBA. The conversion is folded on the CPU into one
// coefficient per plane sample plus a bias, already multiplied by the opacity, so a
// fragment costs three multiply-adds: a software rasteriser draws every pixel with it.
// Built twice: PIXEL_FOR_PIXEL for a picture drawn one texel per device pixel with nearest
// sampling, which only ever reads texel centres inside the visible picture.

layout(location = 0) in vec2 texCoord;
layout(location = 0) out vec4 fragColor;

layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    vec4 coefY;
    vec4 coefU;
    vec4 coefV;
    vec4 coefBias;
    vec4 texClamp;
    float qt_Opacity;
};

layout(binding = 1) uniform sampler2D lumaTexture;
layout(binding = 2) uniform sampler2D chromaTexture;

void main()
{
#ifdef PIXEL_FOR_PIXEL
    float y = texture(lumaTexture, texCoord).r;
    vec2 uv = texture(chromaTexture, texCoord).rg;
#else
    // Clamping to half a texel inside the visible picture keeps linear filtering from
    // blending in the padding rows and columns of the surface.
    float y = texture(lumaTexture, min(texCoord, texClamp.xy)).r;
    vec2 uv = texture(chromaTexture, min(texCoord, texClamp.zw)).rg;
#endif
    vec3 rgb = y * coefY.rgb + uv.x * coefU.rgb + uv.y * coefV.rgb + coefBias.rgb;
    fragColor = vec4(clamp(rgb, 0.0, qt_Opacity), qt_Opacity);
}
