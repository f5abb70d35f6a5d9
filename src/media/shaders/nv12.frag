#version 440
// Fragment stage of the NV12 material: samples the luma (R8) and interleaved chroma (RG8)
// planes and converts to premultiplied RGBA with the selected matrix and range.

layout(location = 0) in vec2 texCoord;
layout(location = 0) out vec4 fragColor;

layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    vec4 yuvRange;
    vec4 matrixR;
    vec4 matrixG;
    vec4 matrixB;
    vec4 texClamp;
    float qt_Opacity;
};

layout(binding = 1) uniform sampler2D lumaTexture;
layout(binding = 2) uniform sampler2D chromaTexture;

void main()
{
    // Clamping to half a texel inside the visible picture keeps linear filtering from
    // blending in the padding rows and columns of the surface.
    float y = texture(lumaTexture, min(texCoord, texClamp.xy)).r * 255.0;
    vec2 uv = texture(chromaTexture, min(texCoord, texClamp.zw)).rg * 255.0;
    vec4 yuv = vec4((y - yuvRange.x) * yuvRange.y,
                    (uv.x - yuvRange.z) * yuvRange.w,
                    (uv.y - yuvRange.z) * yuvRange.w,
                    1.0);
    vec3 rgb = clamp(vec3(dot(yuv, matrixR), dot(yuv, matrixG), dot(yuv, matrixB)), 0.0, 1.0);
    fragColor = vec4(rgb * qt_Opacity, qt_Opacity);
}
