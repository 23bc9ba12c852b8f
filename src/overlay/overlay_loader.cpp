// Loading one shard: interface checks, candidate registration, duplicate
// pairs, the candidate shortfall rule, the image warm-up worker, rescans and
// shards published while the game runs.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "overlay/overlay_api.h"
#include "overlay/overlay_api_links.h"
#include "overlay/overlay_shards.h"

using namespace overlay_shards;

namespace {
// Compares whole path parts, split at either kind of slash, so "x/GCC/a.so" matches "gcc" while
// "x/gcc-old/a.so" does not. Just the path's side is lowered, so name has to be given in lower
// case.
bool component_is(const std::string& path, const char* name) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.size() == std::strlen(name)) {
      bool same = true;
      for (size_t i = 0; i < part.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(part[i])) != name[i]) same = false;
      if (same) return true;
    }
    start = end + 1;
  }
  return false;
}

// Swaps a final ".so" for ".ranges" and otherwise appends it: "a/b.so" gives "a/b.ranges", "a/b"
// gives "a/b.ranges" too.
std::string manifest_path_of(const std::string& path) {
  if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".so") == 0) return path.substr(0, path.size() - 3) + ".ranges";
  return path + ".ranges";
}

// The entry is compared with its segment bits, the range starts without them: starts 0x80010000
// and 0x00010000 count as equal, entries with those two values do not. Range order matters.
bool records_equal(const OverlayManifestRecord& a, const OverlayManifestRecord& b) {
  if (a.entry != b.entry || a.crc != b.crc || a.valid != b.valid || a.count != b.count) return false;
  for (int i = 0; i < a.count; ++i)
    if ((a.starts[i] & 0x1FFFFFFFu) != (b.starts[i] & 0x1FFFFFFFu) || a.lengths[i] != b.lengths[i]) return false;
  return true;
}

void clock_done(std::chrono::steady_clock::time_point t0) {
  Registry& r = reg();
  const uint64_t us = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
  r.load_us_total += us;
  r.load_us_last = us;
  if (us > r.load_us_max) r.load_us_max = us;
}

// The common exit of a load once its clock runs. Zero (refused) leaves no trace but the time; a
// positive count and -1 (duplicate) both put the path in the loaded list, but only the positive
// count raises r.loads. As the next owner number is taken from r.loads, refused and duplicate
// shards use up no owner slot.
int finish(int result, const char* path, std::chrono::steady_clock::time_point t0) {
  clock_done(t0);
  Registry& r = reg();
  if (result != 0) {
    overlay_tier::advance_load_gen();
    r.loaded.emplace_back(path);
    if (result > 0) ++r.loads;
  }
  return result;
}

// Whether the loaded object has a dynamic symbol table and a hash table to
// look its exports up in.
bool has_exports(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld) return false;
  bool symtab = false, hash = false;
  // The dynamic section carries no length; DT_NULL ends it.
  for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_SYMTAB) symtab = true;
    if (d->d_tag == DT_HASH || d->d_tag == DT_GNU_HASH) hash = true;
  }
  return symtab && hash;
}

// The names of the "func_" exports of a loaded shard, from its dynamic
// symbol table.
std::vector<std::string> func_exports(void* handle) {
  std::vector<std::string> names;
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return names;
  const ElfW(Sym)* symtab = nullptr;
  const char* strtab = nullptr;
  size_t strsz = 0;
  const ElfW(Word)* hash = nullptr;
  const uint32_t* gnu_hash = nullptr;
  for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symtab = reinterpret_cast<const ElfW(Sym)*>(d->d_un.d_ptr); break;
      case DT_STRTAB: strtab = reinterpret_cast<const char*>(d->d_un.d_ptr); break;
      case DT_STRSZ: strsz = d->d_un.d_val; break;
      case DT_HASH: hash = reinterpret_cast<const ElfW(Word)*>(d->d_un.d_ptr); break;
      case DT_GNU_HASH: gnu_hash = reinterpret_cast<const uint32_t*>(d->d_un.d_ptr); break;
      default: break;
    }
  }
  if (!symtab || !strtab) return names;
  // Dynamic section addresses are relocated by the loader on glibc; the
  // symbol count comes from the SysV hash table or the GNU hash chains.
  size_t count = 0;
  // The dynamic section does not give the size of the symbol table, so it has to be derived. In a
  // SysV hash table the second word is the chain count, which equals the number of symbols.
  if (hash) {
    count = hash[1];
  } else if (gnu_hash) {
    // A GNU hash table stores no symbol count. Its layout is four header words, the bloom filter
    // in address-sized words (two u32 each on a 64-bit host), the buckets, then one chain word per
    // symbol from symoffset on.
    const uint32_t nbuckets = gnu_hash[0], symoffset = gnu_hash[1], bloom_size = gnu_hash[2];
    const uint32_t* buckets = gnu_hash + 4 + bloom_size * (sizeof(ElfW(Addr)) / 4);
    const uint32_t* chain = buckets + nbuckets;
    // The highest bucket start begins the last chain, and a set low bit marks a chain's final
    // word. With symoffset 5 and a highest start of 9, an even chain[4] and an odd chain[5] move
    // last to 10, so count is 11.
    uint32_t last = 0;
    for (uint32_t b = 0; b < nbuckets; ++b)
      if (buckets[b] > last) last = buckets[b];
    if (last >= symoffset) {
      while (!(chain[last - symoffset] & 1u)) ++last;
      count = last + 1;
    } else {
      // All buckets are empty, so just the symbols ahead of the hashed ones exist.
      count = symoffset;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    const ElfW(Sym)& s = symtab[i];
    // Skips unnamed symbols, names outside the string table and imports, which have a name but no
    // definition in this shard.
    if (s.st_name == 0 || s.st_name >= strsz || s.st_shndx == SHN_UNDEF) continue;
    if (ELF64_ST_TYPE(s.st_info) != STT_FUNC) continue;
    const int bind = ELF64_ST_BIND(s.st_info);
    if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
    const char* n = strtab + s.st_name;
    if (std::strncmp(n, "func_", 5) == 0) names.emplace_back(n);
  }
  return names;
}
}  // namespace

// Returns the index of the registered bundle with the same flavor, kind, id and records, or -1.
// The id alone is not enough: every record must match, in the same order. Kind -1 never matches
// and is never registered.
int overlay_pair_find(uint8_t flavor, int kind, uint64_t pair_id, const std::vector<OverlayManifestRecord>& recs) {
  if (kind == -1) return -1;
  const Registry& r = reg();
  for (size_t i = 0; i < r.pairs.size(); ++i) {
    const OverlayPairBundle& b = r.pairs[i];
    if (b.flavor != flavor || b.kind != kind || b.pair_id != pair_id || b.records.size() != recs.size()) continue;
    bool same = true;
    for (size_t k = 0; k < recs.size() && same; ++k) same = records_equal(b.records[k], recs[k]);
    if (same) return static_cast<int>(i);
  }
  return -1;
}

// Remembers a pair so that a later identical shard can be treated as a duplicate. The first bundle
// stays; a repeat, an empty list or a full table changes nothing.
void overlay_pair_register(uint8_t flavor, int kind, uint64_t pair_id, const std::vector<OverlayManifestRecord>& recs) {
  Registry& r = reg();
  if (kind == -1 || recs.empty() || static_cast<int>(r.pairs.size()) >= kPairCap) return;
  if (overlay_pair_find(flavor, kind, pair_id, recs) >= 0) return;
  OverlayPairBundle b;
  b.pair_id = pair_id;
  b.records = recs;
  b.flavor = flavor;
  b.kind = kind;
  r.pairs.push_back(std::move(b));
}

// Slot states shared with warm_start and warm_run: 0 idle, 1 queued, 2 mapped, 3 cancelled while
// queued or being mapped, -1 could not be mapped. A queued slot is only marked here, since the
// worker may be inside dlopen; the worker then closes what it opened. A mapped slot gives up its
// handle here.
void overlay_shards::warm_cancel(int entry) {
  WarmSlot& w = reg().warm[entry];
  int32_t expect = 1;
  if (w.state.compare_exchange_strong(expect, 3)) return;
  expect = 2;
  if (w.state.load() == 2) {
    // Taking the handle out by exchange means that two callers cannot both close it.
    if (void* h = w.handle.exchange(nullptr)) dlclose(h);
    w.state.compare_exchange_strong(expect, 0);
  }
}

// Returns 1 when entry must not be loaded because its n candidates do not all fit, and 0 when they
// fit, n is 0 or the index is out of range. With 3 slots left and n of 5 the entry is suppressed
// as a whole and 5 is added to dropped; a later call for it returns 1 without counting again.
int overlay_candidate_shortfall(int entry, int n) {
  Registry& r = reg();
  if (n == 0 || entry < 0 || static_cast<size_t>(entry) >= r.entries.size()) return 0;
  const int room = kCandCap - static_cast<int>(r.cands.size());
  if (room >= n) return 0;
  OverlayCacheEntry& e = r.entries[entry];
  if (e.suppressed) return 1;
  // A table with some room left costs just this entry its warm-up. A full table makes all warm-ups
  // pointless, so they are all cancelled, once, and the flag also keeps warm_start from queuing
  // more.
  const bool full = room <= 0;
  if (!full || r.warm_all_cancelled) warm_cancel(entry);
  if (full && !r.warm_all_cancelled) {
    for (size_t i = 0; i < r.entries.size(); ++i) warm_cancel(static_cast<int>(i));
    r.warm_all_cancelled = true;
  }
  e.suppressed = 1;
  r.dropped += static_cast<uint64_t>(n);
  overlay_last_msg_set(
      "*** CANDIDATE TABLE SHORTFALL (%d): suppressing %s (%d manifest candidates, %d slots remain); native coverage "
      "is falling back to the interpreter",
      kCandCap, e.path.c_str(), n, room);
  return 1;
}

// Adds one function to the candidate table and links it into the lookup structures. Returns 1 when
// it was added, even if its code is not in RAM at present, and 0 when the table is full or the
// record is invalid. Only the full table counts as a drop.
int overlay_register_candidate(uint32_t physical_entry, OverlayShardFn fn, const OverlayManifestRecord& record,
                               int owner, uint8_t flavor) {
  Registry& r = reg();
  if (static_cast<int>(r.cands.size()) >= kCandCap) {
    ++r.dropped;
    return 0;
  }
  // The copy loop below runs to record.count over the candidate's arrays, so the record has to
  // pass this check first.
  if (!overlay_manifest_record_valid(record)) return 0;
  OverlayCandidate c;
  c.entry = physical_entry;
  // Keeps the top three address bits: entry 0x80012340 gives segment 0x80000000, while the
  // physical entry passed by the loader is 0x00012340.
  c.segment = record.entry & 0xE0000000u;
  c.fn = fn;
  c.owner = owner;
  c.flavor = flavor;
  c.count = record.count;
  for (int i = 0; i < record.count; ++i) {
    c.starts[i] = record.starts[i] & 0x1FFFFFFFu;
    c.lengths[i] = record.lengths[i];
    uint32_t folded = 0;
    if (range_in_ram(c.starts[i], c.lengths[i], &folded) && overlay_core.mark_code_pages)
      overlay_core.mark_code_pages(folded, c.lengths[i]);
  }
  c.crc = record.crc;
  c.val_gen = ranges_gen_sum(c.starts, c.lengths, c.count);
  const uint32_t live = ranges_crc(c.starts, c.lengths, c.count);
  // State 0 needs both a CRC match of the bytes now in RAM and valid exits; otherwise the
  // candidate starts in state 1. It stays in the table either way, and only state 0 raises
  // r.registered below.
  c.state = (live == c.crc && overlay_validate_exits(c.starts, c.lengths, c.count)) ? 0 : 1;
  overlay_tier::state().last_crc = live;
  const int32_t idx = static_cast<int32_t>(r.cands.size());
  // Has to come before the linking below, which writes through r.cands[idx] and keeps a pointer
  // into the vector that a later push_back could leave dangling.
  r.cands.push_back(c);
  // Entry table: chains run from the highest flavor down, newest first.
  uint32_t h = (physical_entry * 31153u) & 0xFFFFu;
  EntrySlot* slot = nullptr;
  // Open addressing with linear probing that wraps at 0xFFFF; entry 0 marks a free slot. Multiples
  // of 0x10000 all hash to 0, so 0x00010000 and 0x00020000 compete for slot 0 and the second one
  // takes slot 1.
  for (uint32_t n = 0; n < kEntryTable; ++n) {
    EntrySlot& s = r.entry_table[(h + n) & 0xFFFFu];
    if (s.entry == physical_entry || s.entry == 0) {
      slot = &s;
      break;
    }
  }
  if (slot) {
    if (slot->entry == 0) {
      slot->entry = physical_entry;
      slot->first = idx;
    } else {
      // Walks past higher flavors and stops at the first equal or lower one. Into a chain of
      // flavors 2, 2, 1 a new flavor 1 goes third, ahead of the older 1. Using a pointer to the
      // link makes the head and the middle of the chain the same case.
      int32_t* link = &slot->first;
      while (*link >= 0 && r.cands[*link].flavor > flavor) link = &r.cands[*link].next;
      r.cands[idx].next = *link;
      *link = idx;
    }
  }
  set_call_bit(physical_entry);
  for (int i = 0; i < c.count; ++i) {
    const size_t before = r.cpages.nodes.size();
    // Stops at the first range that no longer fits in the page index; the candidate stays
    // registered and reachable by its entry.
    if (!r.cpages.add(idx, c.starts[i], c.lengths[i], kCandPageNodes)) break;
    r.range_links += r.cpages.nodes.size() - before;
  }
  // Advanced last, when the candidate is in the table, the entry chain and the page index.
  overlay_tier::advance_reg_gen();
  if (c.state == 0) ++r.registered;
  return 1;
}

// Loads one shard and returns its candidate count, 0 when refused or -1 for a duplicate of a
// registered pair. With a null handle the file is checked and mapped here. A handle passed in
// belongs to this function from the call on: it is closed on each refusal and on a duplicate, and
// kept when candidates were registered. Steps 1 to 6 need no mapped code, so most refusals about
// manifest, folder and room come before dlopen.
int overlay_load_dll(const char* path_c, void* handle) {
  Registry& r = reg();
  const std::string path = path_c ? path_c : "";
  // Captures handle by reference, so it also closes one that step 7 opens later.
  auto release = [&handle]() {
    if (handle) dlclose(handle);
    handle = nullptr;
  };
  // 1. Loaded-DLL table.
  if (static_cast<int>(r.loaded.size()) >= kMaxLoadedDlls) {
    overlay_last_msg_set("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise MAX_LOADED_DLLS.",
                         kMaxLoadedDlls, path.c_str());
    release();
    return 0;
  }
  // 2. Flavor.
  const int entry = find_entry(path);
  // The cache index decides the flavor if it lists the path; otherwise a folder named gcc or tcc
  // does. Higher flavors come first in the entry chains, so gcc goes ahead of tcc, and tcc ahead
  // of flavor 0.
  uint8_t flavor = 0;
  if (entry >= 0)
    flavor = r.entries[entry].flavor;
  else if (component_is(path, "gcc"))
    flavor = 2;
  else if (component_is(path, "tcc"))
    flavor = 1;
  const auto t0 = std::chrono::steady_clock::now();
  auto refuse = [&]() {
    release();
    return finish(0, path.c_str(), t0);
  };
  // 3. Manifest.
  const std::string mpath = manifest_path_of(path);
  OverlayManifest m;
  if (!overlay_read_provenance(mpath, &m) || m.records.empty()) {
    overlay_last_msg_set("no/empty manifest %s — DLL left to interpreter", mpath.c_str());
    return refuse();
  }
  // 4. Segment of the folder.
  const uint32_t folder_seg = path_segment(path);
  if (folder_seg != m.segment) {
    overlay_last_msg_set("manifest %s names segment 0x%08X, not its directory's 0x%08X -- DLL left to interpreter",
                         mpath.c_str(), m.segment, folder_seg);
    return refuse();
  }
  // 5. Identical registered pair.
  const bool alias = m.pair_present && overlay_pair_find(flavor, m.kind, m.pair_id, m.records) >= 0;
  // 6. Candidate shortfall.
  if (entry >= 0 && !alias) {
    // With room left the manifest's own record count is used; with a full table, the counts of the
    // cache index. These can be 0, which the shortfall rule would take as "fits", so at least 1 is
    // passed. Duplicates skip this step because they add no candidates.
    int verdict;
    if (static_cast<int>(r.cands.size()) < kCandCap) {
      verdict = overlay_candidate_shortfall(entry, static_cast<int>(m.records.size()));
    } else if (r.entries[entry].suppressed) {
      verdict = 1;
    } else {
      const OverlayCacheEntry& e = r.entries[entry];
      int n = e.indexed_count > 0 ? e.indexed_count : e.function_count;
      verdict = overlay_candidate_shortfall(entry, n < 1 ? 1 : n);
    }
    if (verdict) return refuse();
  }
  // 7. Map the file.
  if (!handle) {
    // Reached only for a shard opened by path. overlay_publish_load makes the same folder, file
    // and interface word checks before its handle arrives through overlay_adopt_published.
    if (!overlay_cache_folder_private(path.substr(0, path.find_last_of('/')))) {
      overlay_last_msg_set("overlay cache %s can be written by other users -- its shards are not loaded", path.c_str());
      return refuse();
    }
    // The interface word is read from the file first because dlopen already runs the constructors
    // of what it maps.
    uint32_t file_word = 0;
    std::string why;
    if (!overlay_shard_file_check(path, &file_word, &why)) {
      overlay_last_msg_set("overlay shard %s %s -- not loaded", path.c_str(), why.c_str());
      return refuse();
    }
    if (file_word != OVERLAY_SHARD_ABI) {
      overlay_last_msg_set("ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X — rejecting without pathname deletion",
                           path.c_str(), file_word, OVERLAY_SHARD_ABI);
      return refuse();
    }
    // RTLD_NOW makes an unresolved symbol fail here and not at a first call during the game.
    // RTLD_LOCAL keeps the exports apart, since each shard brings the same names, such as
    // overlay_init.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      overlay_last_msg_set("LoadLibrary(%s) failed: %s", path.c_str(), why ? why : "unknown error");
      return refuse();
    }
  }
  // 8. Interface word.
  auto abi = reinterpret_cast<OverlayAbiFn>(dlsym(handle, "overlay_abi"));
  const uint32_t word = abi ? abi() : 0;
  if (word != OVERLAY_SHARD_ABI) {
    overlay_last_msg_set("ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X — rejecting without pathname deletion",
                         path.c_str(), word, OVERLAY_SHARD_ABI);
    return refuse();
  }
  // 9. Pair id.
  auto pair = reinterpret_cast<OverlayPairIdFn>(dlsym(handle, "overlay_pair_id"));
  // The export and the manifest must agree on whether there is a pair id at all, and then on its
  // value. A new shard beside an old manifest fails here.
  if ((pair != nullptr) != m.pair_present || (pair && pair() != m.pair_id)) {
    overlay_last_msg_set("DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)",
                         path.c_str());
    return refuse();
  }
  // 10. Init.
  auto init = reinterpret_cast<OverlayInitFn>(dlsym(handle, "overlay_init"));
  if (!init) {
    overlay_last_msg_set("no overlay_init in %s", path.c_str());
    return refuse();
  }
  // 11. One export per record.
  for (const OverlayManifestRecord& rec : m.records) {
    // Records are looked up by full address in upper-case hex, segment included: entry 0x80012340
    // needs the export func_80012340. One missing export refuses the whole shard.
    char name[32];
    std::snprintf(name, sizeof name, "func_%08X", rec.entry);
    if (!dlsym(handle, name)) {
      overlay_last_msg_set("manifest/export mismatch in %s: missing %s -- rejecting whole DLL", path.c_str(), name);
      return refuse();
    }
  }
  // 12. Cycle flush.
  auto flush = reinterpret_cast<OverlayFlushFn>(dlsym(handle, "overlay_flush_cycles"));
  if (!flush) {
    overlay_last_msg_set("no ABI-v11 cycle flush export in %s", path.c_str());
    return refuse();
  }
  // 13. Duplicate of a registered pair.
  if (alias) {
    // A duplicate is recognised in step 5 but dropped only after its exports passed the checks
    // above. Its overlay_init is never called, and the candidates of the first pair go on serving.
    ++r.pair_aliases;
    overlay_last_msg_set("validated duplicate overlay pair in %s -- reusing canonical candidate bundle", path.c_str());
    release();
    return finish(-1, path.c_str(), t0);
  }
  // 14. Owner slot.
  const int owner = static_cast<int>(r.loads);
  if (owner >= kOwnerCap) {
    overlay_last_msg_set("overlay DLL owner table full for %s", path.c_str());
    return refuse();
  }
  // 15. Room for the whole pair.
  const int room = kCandCap - static_cast<int>(r.cands.size());
  // Checked here too because step 6 covers only shards listed in the cache index. Refusing the
  // whole shard avoids registering part of a pair.
  if (room < static_cast<int>(m.records.size())) {
    r.dropped += m.records.size();
    overlay_last_msg_set(
        "*** CANDIDATE TABLE SHORTFALL (%d): rejecting complete %s pair (%d manifest candidates); native coverage is "
        "falling back to the interpreter",
        kCandCap, path.c_str(), static_cast<int>(m.records.size()));
    return refuse();
  }
  // 16. Exports and init.
  if (!has_exports(handle)) {
    overlay_last_msg_set("no export dir in %s", path.c_str());
    return refuse();
  }
  // Runs before any function of the shard is registered, so nothing can be dispatched into it
  // uninitialised. The flush hook is stored under the owner number that the candidates carry.
  init(overlay_runtime_api_build());
  r.flush_hooks[owner] = flush;
  // 17. Register the exported functions.
  const uint64_t dropped_before = r.dropped;
  int candidates = 0, registered_records = 0;
  for (const std::string& name : func_exports(handle)) {
    // "func_" and eight hex digits make 13 characters; other names are passed over without being
    // counted.
    if (name.size() != 13) continue;
    bool ok = false;
    const uint32_t addr = overlay_parse_hex8(name.c_str() + 5, &ok);
    if (!ok || addr == 0) continue;
    const OverlayManifestRecord* rec = nullptr;
    for (const OverlayManifestRecord& x : m.records)
      if (x.entry == addr) rec = &x;
    // An export without a record has no ranges or CRC to check against RAM, so it is counted and
    // left out.
    if (!rec) {
      ++r.unregistered;
      continue;
    }
    if (rec->count < 1) continue;
    auto fn = reinterpret_cast<OverlayShardFn>(dlsym(handle, name.c_str()));
    // The record was matched on the full address, but the table is keyed by the physical one:
    // 0x80012340 is registered as 0x00012340.
    const int got = overlay_register_candidate(addr & 0x1FFFFFFFu, fn, *rec, owner, flavor);
    candidates += got;
    registered_records += got;
  }
  // Only a complete pair may stand for later duplicates. If a record were missing, a duplicate
  // would be dropped in favour of a candidate that does not exist.
  if (m.pair_present && registered_records == static_cast<int>(m.records.size()))
    overlay_pair_register(flavor, m.kind, m.pair_id, m.records);
  const uint64_t dropped = r.dropped - dropped_before;
  if (dropped == 0)
    overlay_last_msg_set("loaded %s -> %d candidates (%u no-manifest)", path.c_str(), candidates,
                         static_cast<unsigned>(r.unregistered));
  else
    overlay_last_msg_set(
        "*** CANDIDATE TABLE FULL (%d): loaded %s -> %d registered, %llu dropped; native coverage is falling back to the "
        "interpreter. Raise CAND_CAP.",
        kCandCap, path.c_str(), candidates, static_cast<unsigned long long>(dropped));
  // With no candidate pointing into the shard it can be unmapped, and its flush hook must go
  // first, as it points there too. r.loads is unchanged, so the next shard gets the same owner
  // number.
  if (candidates == 0) {
    r.flush_hooks[owner] = nullptr;
    release();
    return finish(0, path.c_str(), t0);
  }
  r.loaded_handles.push_back(handle);  // registered shards stay mapped for the run
  return finish(candidates, path.c_str(), t0);
}

// Loads the resident entries ahead of use. An entry qualifies only if its indexed count equals its
// function count, it is not suppressed and its path is not loaded yet, so repeated calls after a
// rescan pick up just what is new.
void overlay_preload_resident(void) {
  Registry& r = reg();
  int dlls = 0, cands = 0;
  for (size_t i = 0; i < r.entries.size(); ++i) {
    const OverlayCacheEntry& e = r.entries[i];
    if (!e.resident || e.function_count < 1 || e.indexed_count != e.function_count || e.suppressed) continue;
    if (loaded_has(e.path)) continue;
    const std::string path = e.path;
    const int got = overlay_load_dll(path.c_str(), nullptr);
    if (got > 0) {
      ++dlls;
      cands += got;
    }
  }
  if (dlls > 0) overlay_last_msg_set("preloaded %d exact-guarded BIOS resident shard(s), %d candidates", dlls, cands);
}

// Does nothing while the tier is inactive, loads are frozen or netplay is simulating frames again.
// The scan goes first because the preload works through the cache entries.
void overlay_rescan(void) {
  const overlay_tier::State& s = overlay_tier::state();
  if (!s.active || s.load_freeze) return;
  if (overlay_core.netplay_resimulating && overlay_core.netplay_resimulating()) return;
  overlay_cache_scan();
  overlay_preload_resident();
  overlay_native_reset_checks();
}

// ---- Image warm-up -------------------------------------------------------------
namespace {
// Carries its own copy of the path, so the worker does not read the entry list while the game
// thread may be rescanning it; entry is the index of the warm slot.
struct WarmJob {
  int entry;
  std::string path;
};

void warm_run(std::vector<WarmJob> jobs, std::chrono::steady_clock::time_point due) {
  // On Linux this call with id 0 changes the calling thread only, so the game's threads keep their
  // priority.
  setpriority(PRIO_PROCESS, 0, 5);  // below normal; refusal is harmless
  std::this_thread::sleep_until(due);
  Registry& r = reg();
  for (const WarmJob& j : jobs) {
    WarmSlot& w = r.warm[j.entry];
    if (w.state.load() == 1) {
      uint32_t word = 0;
      // Mapping ahead of time does the file reading here. While the slot holds the handle, a later
      // dlopen of the same path gets the object already mapped.
      void* h = overlay_shard_file_check(j.path, &word, nullptr) && word == OVERLAY_SHARD_ABI
                    ? dlopen(j.path.c_str(), RTLD_NOW | RTLD_LOCAL)
                    : nullptr;
      int32_t expect = 1;
      // The exchange fails if warm_cancel set the slot to 3 during the dlopen. The handle was
      // never handed over in that case, so it is closed here and the slot becomes idle.
      if (w.state.compare_exchange_strong(expect, h ? 2 : -1)) {
        if (h) {
          w.handle.store(h);
          r.warm_loaded.fetch_add(1);
        }
      } else if (h) {
        dlclose(h);
        w.state.store(0);
      }
    }
    // Lowered for each job, whether mapped, failed or cancelled, to balance the increment in
    // warm_start.
    r.warm_pending.fetch_sub(1);
  }
}
}  // namespace

// Queues small shards of one region, with 1 to 8 functions, for a detached worker that begins 5
// seconds later. Nothing is queued once the table holds more than 0x7FFF candidates or all
// warm-ups were cancelled.
void overlay_shards::warm_start() {
  Registry& r = reg();
  if (r.cands.size() > 0x7FFF || r.warm_all_cancelled) return;
  std::vector<WarmJob> jobs;
  for (size_t i = 0; i < r.entries.size(); ++i) {
    const OverlayCacheEntry& e = r.entries[i];
    if (e.region != 0x00010000u || e.suppressed || e.function_count < 1 || e.function_count > 8) continue;
    int32_t expect = 0;
    // Only an idle slot is taken, so an entry that is queued, mapped, cancelled or failed is not
    // queued a second time.
    if (!r.warm[i].state.compare_exchange_strong(expect, 1)) continue;
    r.warm_pending.fetch_add(1);
    jobs.push_back(WarmJob{static_cast<int>(i), e.path});
  }
  if (jobs.empty()) return;
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
  try {
    // jobs is copied into the thread and not moved, because the handler below still needs the list
    // to free the slots and lower the pending count if no thread can be created.
    std::thread(warm_run, jobs, due).detach();
  } catch (...) {
    for (const WarmJob& j : jobs) {
      int32_t expect = 1;
      r.warm[j.entry].state.compare_exchange_strong(expect, 0);
      r.warm_pending.fetch_sub(1);
    }
  }
}

// ---- Publication ---------------------------------------------------------------
bool overlay_canonical_path(const char* path, std::string* out) {
  // realpath resolves links and ".." and fails for a path that does not exist. out is written only
  // on success.
  char buf[PATH_MAX];
  if (!path || !realpath(path, buf)) return false;
  if (std::strlen(buf) > 1023) return false;
  *out = buf;
  return true;
}

// Accepts only an existing file under the cache root whose name parses as a shard name. Both sides
// are compared in canonical form; the root's form is worked out on first use and kept in the tier
// state.
int overlay_publish_path_ok(const char* path, std::string* canonical) {
  overlay_tier::State& s = overlay_tier::state();
  if (!s.active || !path || !path[0]) return 0;
  if (!s.canonical_done) {
    std::string root;
    if (!overlay_canonical_path(s.cache_root, &root)) {
      overlay_last_msg_set("publication rejected: cache root %s does not canonicalize", s.cache_root);
      return 0;
    }
    std::snprintf(s.canonical_root, sizeof s.canonical_root, "%s", root.c_str());
    s.canonical_done = 1;
  }
  std::string root = s.canonical_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string canon;
  if (!overlay_canonical_path(path, &canon)) return 0;
  // The slash test keeps siblings out: with root "/c/cache", "/c/cache/a.so" passes this line and
  // "/c/cache2/a.so" does not.
  if (canon.size() <= root.size() + 1 || canon.compare(0, root.size(), root) != 0 || canon[root.size()] != '/') return 0;
  const std::string name = canon.substr(canon.rfind('/') + 1);
  if (!overlay_parse_dll_name(name.c_str(), nullptr, nullptr)) return 0;
  if (canonical) *canonical = canon;
  return 1;
}

// Checks and maps a published shard without registering anything. The caller owns the returned
// record and passes it to overlay_adopt_published or overlay_publish_discard, either of which
// frees it. Null means refused.
OverlayPublished* overlay_publish_load(const char* path) {
  std::string canon;
  if (!overlay_publish_path_ok(path, &canon)) return nullptr;
  // Hold the file open while its final path is checked again, so that a
  // rename between the check and the mapping is noticed.
  const int fd = open(canon.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  char link[64], held[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminator, so one byte of held is left for it. The link shows the open
  // file's present path, which differs from canon after a rename.
  const ssize_t n = readlink(link, held, sizeof held - 1);
  if (n <= 0) {
    close(fd);
    return nullptr;
  }
  held[n] = '\0';
  std::string again;
  uint32_t word = 0;
  std::string why;
  if (!overlay_publish_path_ok(held, &again) || again != canon ||
      !overlay_cache_folder_private(canon.substr(0, canon.rfind('/')))) {
    close(fd);
    return nullptr;
  }
  if (!overlay_shard_fd_check(fd, &word, &why) || word != OVERLAY_SHARD_ABI) {
    overlay_last_msg_set("overlay shard %s %s -- not loaded", canon.c_str(),
                         why.empty() ? "has another interface word" : why.c_str());
    close(fd);
    return nullptr;
  }
  // Map the very file that was checked, through the descriptor held open.
  void* h = dlopen(link, RTLD_NOW | RTLD_LOCAL);
  close(fd);
  if (!h) return nullptr;
  return new OverlayPublished{h, canon};
}

// Takes over the record in every case and deletes it. The path is tested again because time has
// passed since the mapping. The result is that of overlay_load_dll, or 0 when the record is turned
// away.
int overlay_adopt_published(OverlayPublished* record) {
  if (!record) return 0;
  const overlay_tier::State& s = overlay_tier::state();
  const bool resim = overlay_core.netplay_resimulating && overlay_core.netplay_resimulating();
  std::string canon;
  int result = 0;
  if (s.load_freeze || resim || !overlay_publish_path_ok(record->path.c_str(), &canon) || loaded_has(record->path)) {
    if (record->handle) dlclose(record->handle);
  } else {
    // From here the handle belongs to overlay_load_dll, which keeps or closes it, so only the
    // record is left to delete.
    result = overlay_load_dll(record->path.c_str(), record->handle);
  }
  delete record;
  return result;
}

void overlay_publish_discard(OverlayPublished* record) {
  if (!record) return;
  if (record->handle) dlclose(record->handle);
  delete record;
}
