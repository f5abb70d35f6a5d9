#version 440
// Vertex stage of the NV12 material: a textured quad in item coordinates.

layout(location = 0) in vec4 vertexCoord;
layout(location = 1) in vec2 textureCoord;

layout(location = 0) out vec2 texCoord;

layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    vec4 coefY;      // red, green, blue per unit of luma sample (see the fragment stage)
    vec4 coefU;
    vec4 coefV;
    vec4 coefBias;
    vec4 texClamp;   // largest luma s,t and chroma s,t that stay inside the visible picture
    float qt_Opacity;
};

void main()
{
    texCoord = textureCoord;
    gl_Position = qt_Matrix * vertexCoord;
}
