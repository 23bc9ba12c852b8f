// OpenGL renderer entry points used by the GPU's renderer front. This build
// carries no OpenGL renderer: there is no operations table to hand out, and
// the front keeps (or falls back to) the software rasteriser, saying so once
// on the standard output.
#pragma once

struct RendererOps;

extern "C" {
// The OpenGL operations table to use (the render-thread proxy table while the
// render thread runs, else the direct table); null when OpenGL is unavailable.
const RendererOps* gl_get_ops_table(void);
}
