#include "gl/gl_renderer.h"

extern "C" {
const RendererOps* gl_get_ops_table(void) { return nullptr; }
}
