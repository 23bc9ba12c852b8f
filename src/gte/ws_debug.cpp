// The primitive-stretch classifier's settings and debug values.
#include "gte/widescreen.h"

namespace {
WsDebugSettings g_ws_debug{};
}

WsDebugSettings& ws_debug_settings() { return g_ws_debug; }
