#version 440
// Fragment stage of the NV12 material: samples the luma (R8) and interleaved chroma (RG8)
// planes and converts to premultiplied RGBA. The conversion is folded on the CPU into one
// coefficient per plane sample plus a bias, already multiplied by the opacity, so a
// fragment costs three multiply-adds: a software rasteriser draws every pixel with it.
// Built four times: PIXEL_FOR_PIXEL for a picture drawn one texel per device pixel with nearest
// sampling, which only ever reads texel centres inside the visible picture; THREE_PLANES for
// a picture whose U and V are planes of their own (R8 each, V at binding 3), as the decoder
// makes them, instead of one interleaved plane.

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
#ifdef THREE_PLANES
layout(binding = 3) uniform sampler2D vTexture;
#endif

void main()
{
#ifdef PIXEL_FOR_PIXEL
    vec2 lumaAt = texCoord;
    vec2 chromaAt = texCoord;
#else
    // Clamping to half a texel inside the visible picture keeps linear filtering from
    // blending in the padding rows and columns of the surface.
    vec2 lumaAt = min(texCoord, texClamp.xy);
    vec2 chromaAt = min(texCoord, texClamp.zw);
#endif
    float y = texture(lumaTexture, lumaAt).r;
#ifdef THREE_PLANES
    vec2 uv = vec2(texture(chromaTexture, chromaAt).r, texture(vTexture, chromaAt).r);
#else
    vec2 uv = texture(chromaTexture, chromaAt).rg;
#endif
    vec3 rgb = y * coefY.rgb + uv.x * coefU.rgb + uv.y * coefV.rgb + coefBias.rgb;
    fragColor = vec4(clamp(rgb, 0.0, qt_Opacity), qt_Opacity);
}
