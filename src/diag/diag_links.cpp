/*
 * Holds the process-wide link table, all null until the application installs one.
 */
#include "diag/diag_links.h"

namespace {
DiagRingLinks g_links{};
}

extern "C" void diag_set_ring_links(const DiagRingLinks* links) { g_links = links ? *links : DiagRingLinks{}; }

const DiagRingLinks& diag_ring_links(void) { return g_links; }
