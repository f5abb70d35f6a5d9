#version 440
// Vertex stage of the NV12 material: a textured quad in item coordinates.

layout(location = 0) in vec4 vertexCoord;
layout(location = 1) in vec2 textureCoord;

layout(location = 0) out vec2 texCoord;

layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    vec4 yuvRange;   // luma offset, luma scale, chroma offset, chroma scale
    vec4 matrixR;    // Y, U, V coefficients and bias of red
    vec4 matrixG;
    vec4 matrixB;
    vec4 texClamp;   // largest luma s,t and chroma s,t that stay inside the visible picture
    float qt_Opacity;
};

void main()
{
    texCoord = textureCoord;
    gl_Position = qt_Matrix * vertexCoord;
}
