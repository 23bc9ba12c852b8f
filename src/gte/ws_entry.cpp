// Guest functions the widescreen engine acts on when they are entered: the
// sprite-tag functions (the packet being built is tagged), the backdrop
// unsquash functions (the backdrop scroll is unsquashed from then on) and
// the 2D background set-up function (the column refill of the widened
// screen starts once it has run). The dispatcher calls the entry link only
// while one of the lists is filled.
#include <algorithm>

#include "core/core_links.h"
#include "core/dispatch_miss.h"
#include "gte/ws_internal.h"

namespace {
constexpr int32_t kEntryFuncs = 16;
struct FuncList {
    uint32_t addr[kEntryFuncs] = {};
    int32_t count = 0;
};
FuncList g_sprite_tag, g_unsquash;
uint32_t g_bg2d_init = 0;  // physical; 0 none

int32_t load(FuncList& l, const uint32_t* a, int32_t n) {
    l.count = a && n > 0 ? std::min(n, kEntryFuncs) : 0;
    for (int32_t i = 0; i < l.count; ++i) l.addr[i] = a[i] & 0x1FFFFFFF;
    return l.count;
}
bool listed(const FuncList& l, uint32_t phys) {
    return std::find(l.addr, l.addr + l.count, phys) != l.addr + l.count;
}

void on_entry(PsxCpuContext* ctx, uint32_t pc) {
    const uint32_t p = pc & 0x1FFFFFFF;
    if (listed(g_sprite_tag, p)) ws_sprite_tag_callback(ctx);
    if (listed(g_unsquash, p)) ws_set_backdrop_unsquash(1);
    if (g_bg2d_init != 0 && p == g_bg2d_init) ws_bg2d_arm_refill(1);
}

void install() {
    const bool any = g_sprite_tag.count + g_unsquash.count != 0 || g_bg2d_init != 0;
    psx_core_links.gte.function_entry = any ? on_entry : nullptr;
    psx_dispatch_entry_watch_refresh();  // interpreted calls to them are entries too
}
}  // namespace

extern "C" {

int32_t ws_set_entry_functions(const uint32_t* sprite_tag, int32_t sprite_tag_count, const uint32_t* unsquash,
                               int32_t unsquash_count, uint32_t bg2d_init) {
    const int32_t n = load(g_sprite_tag, sprite_tag, sprite_tag_count) + load(g_unsquash, unsquash, unsquash_count);
    g_bg2d_init = bg2d_init & 0x1FFFFFFF;
    ws_bg2d_arm_refill(0);
    install();
    return n + (g_bg2d_init != 0 ? 1 : 0);
}

}  // extern "C"
