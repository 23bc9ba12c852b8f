/*
 * Keeps one atomic pointer per service group and hands it back on request. Attaching is a release
 * store and reading an acquire load, so a thread that sees a new pointer also sees the table
 * contents written before the attach. Only the pointer is kept, so a table must stay alive while
 * attached.
 */
#include "mods/mod_host_links.h"

#include <atomic>

namespace TarnwheelV4 {

namespace {
std::atomic<const ModBusLinks*> g_bus{nullptr};
std::atomic<const ModVideoLinks*> g_video{nullptr};
std::atomic<const ModSpuLinks*> g_spu{nullptr};
std::atomic<const ModViewLinks*> g_view{nullptr};
}  // namespace

void mod_host_attach_bus(const ModBusLinks* links) { g_bus.store(links, std::memory_order_release); }
void mod_host_attach_video(const ModVideoLinks* links) { g_video.store(links, std::memory_order_release); }
void mod_host_attach_spu(const ModSpuLinks* links) { g_spu.store(links, std::memory_order_release); }
void mod_host_attach_view(const ModViewLinks* links) { g_view.store(links, std::memory_order_release); }
const ModBusLinks* mod_host_bus(void) { return g_bus.load(std::memory_order_acquire); }
const ModVideoLinks* mod_host_video(void) { return g_video.load(std::memory_order_acquire); }
const ModSpuLinks* mod_host_spu(void) { return g_spu.load(std::memory_order_acquire); }
const ModViewLinks* mod_host_view(void) { return g_view.load(std::memory_order_acquire); }

}  // namespace TarnwheelV4
