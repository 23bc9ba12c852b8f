// Flushing a snapshot's dumps. Draws record no palette records in this build
// yet (texture dumping is still to come), so a flush has nothing to render or
// queue: it clears the snapshot's pending mark and drops its records.
#include <algorithm>

#include "hd/hd_texcache.h"

int texcache_flush_dump_source(TextureCache* cache, Source* source, bool keep_records) {
  if (!cache || !source || source->owner != cache) return 1;
  source->dump_pending = 0;
  if (!keep_records) {
    cache->palette_record_count -= std::min<uint64_t>(cache->palette_record_count, source->palette_records.size());
    source->palette_records.clear();
  }
  return 1;
}
