// The overlay native tier's runtime table, set-up and shard loader, over a
// temporary cache of shards compiled from small C sources with gcc and tcc:
// indexing, the interface marker, stale shards, resident preload, manifest
// and export refusals with their messages, publication inside and outside
// the cache root, private cache folders, the interrupt-check decisions,
// generations and the negative cache, and a shard function running a guest
// routine natively with the interpreter's results.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "bus/bus.h"
#include "core/irq.h"
#include "overlay_shard_fixture.h"

using namespace overlaytest;

namespace {

// Tests build shard files and manifests in a private temporary cache, place matching guest code in
// RAM, set the tier up, and then drive it by loading a path, publishing, lazy loading or
// dispatching. A shard made before init_tier() is found by the set-up scan, while one made
// afterwards is reached by its path. Results are read from the shard registry, the tier state, the
// counters and the last message, so a message must be compared before the next call replaces it.
// That state outlives a single set-up, which is why a test that sets up twice calls
// reset_for_tests() in between.
class OverlayLoader : public OverlayFixture {};

TEST_F(OverlayLoader, RuntimeTableHasItsFiftyTwoSlotsBeforeAndAfterSetUp) {
  // The table is copied by value, so that a change made by set-up shows in the comparison even if
  // both calls hand out the same storage.
  const OverlayRuntimeApi before = *overlay_runtime_api_build();
  init_tier();
  const OverlayRuntimeApi* after = overlay_runtime_api_build();
  EXPECT_EQ(std::memcmp(&before, after, sizeof before), 0);
  // Reading the table as a plain pointer array relies on the struct holding nothing but
  // pointer-sized slots.
  const void* const* slots = reinterpret_cast<const void* const*>(after);
  for (int i = 0; i < OVERLAY_RUNTIME_API_SLOTS; ++i) {
    if (i == 7)
      EXPECT_EQ(slots[i], nullptr) << "slot 7 is always null";
    else
      EXPECT_NE(slots[i], nullptr) << "slot " << i;
  }
  EXPECT_EQ(after->irq_check, &overlay_api_irq_check);
  EXPECT_EQ(after->add_cycles, &overlay_api_add_cycles);
  EXPECT_EQ(after->request_fallback, &overlay_native_request_fallback);
  EXPECT_EQ(reinterpret_cast<const void*>(after->load32_timed), reinterpret_cast<const void*>(&psx_bus_load32_timed));
  EXPECT_STREQ(overlay_native_arch(), "linux-x64");
}

TEST_F(OverlayLoader, SetUpIndexesBothFlavorsWritesTheMarkerAndPreloadsResidentShards) {
  const std::string gcc = routine_shard("00100000_00000001", "gcc");
  // Cutting the last three characters removes ".so", so the .resident file shares the shard's stem
  // and marks that shard alone for preloading.
  write_file(gcc.substr(0, gcc.size() - 3) + ".resident", "xx tarnwheel bios resident shard v1\n");
  // The second shard gets a real two-word routine in RAM, and its manifest carries the CRC of the
  // same words over 8 bytes. It has no .resident file, so it should be indexed but stay unloaded.
  place(0x80101000u, {0x03E00008u, 0});
  ShardSpec other;
  other.funcs.push_back({0x80101000u, ""});
  make_shard(build_dir("tcc"), "00101000_0000000a", other,
             manifest_for(0x80101000u, words_crc({0x03E00008u, 0}), 0x80101000u, 8), "tcc");
  init_tier();

  const auto& reg = overlay_shards::reg();
  ASSERT_EQ(reg.entries.size(), 2u);
  // Flavor 2 is the gcc shard and flavor 1 the tcc shard, so the gcc entry comes first in the
  // index.
  EXPECT_EQ(reg.entries[0].flavor, 2);
  EXPECT_EQ(reg.entries[0].resident, 1);
  EXPECT_EQ(reg.entries[1].flavor, 1);
  // Region and key are the two hex halves of the file stem: 00101000_0000000a gives region
  // 0x00101000 and key 0xA.
  EXPECT_EQ(reg.entries[1].region, 0x00101000u);
  EXPECT_EQ(reg.entries[1].key, 0x0000000Au);
  struct stat st;
  EXPECT_EQ(stat((build_dir("gcc") + "/.abi_0002001e.ok").c_str(), &st), 0);
  EXPECT_EQ(stat((build_dir("tcc") + "/.abi_0002001e.ok").c_str(), &st), 0);
  EXPECT_EQ(msg(), "preloaded 1 exact-guarded BIOS resident shard(s), 1 candidates");
  EXPECT_EQ(overlay_native_registered_count(), 1);
  EXPECT_EQ(reg.loaded.size(), 1u) << "only the resident shard is loaded at set-up";
  EXPECT_TRUE(overlay_native_has_candidate(0x80101000u)) << "manifest functions are call targets before loading";
  // Both manifests count here, one function from each shard, although a single shard has been
  // loaded.
  EXPECT_EQ(overlay_lazy_manifest_count(), 2u);
}

TEST_F(OverlayLoader, StaleInterfaceShardIsDroppedFromTheIndexAndRefusedAtLoad) {
  routine_shard();
  ShardSpec stale;
  // One below the runtime's interface word 0x0002001E, which is enough for a refusal: the words
  // must be equal, and an older one is not accepted.
  stale.abi = 0x0002001D;
  stale.funcs.push_back({0x80102000u, ""});
  const std::string folder = build_dir("gcc");
  const std::string path =
      make_shard(folder, "00102000_00000002", stale, manifest_for(0x80102000u, 0, 0x80102000u, 8));
  init_tier();
  EXPECT_EQ(overlay_shards::reg().entries.size(), 1u);
  EXPECT_EQ(msg(), "abi preflight: rejected 1 stale DLL(s), kept 1 in " + folder);
  struct stat st;
  EXPECT_NE(stat((folder + "/.abi_0002001e.ok").c_str(), &st), 0) << "no marker while a stale shard remains";
  EXPECT_EQ(stat(path.c_str(), &st), 0) << "nothing is deleted";

  // Loading by path goes past the index that already dropped this shard, so the loader has to make
  // the interface check itself.
  EXPECT_EQ(overlay_load_dll(path.c_str(), nullptr), 0);
  EXPECT_EQ(msg(), "ABI/flavor mismatch in " + path + ": dll=0x2001D runtime=0x2001E — rejecting without pathname deletion");
}

TEST_F(OverlayLoader, BadManifestsAreRejectedAsAWhole) {
  // The smallest valid manifest: an F record with entry and CRC, then an R record with start and
  // length. Numbers are hex without a prefix, so the length 20 means 0x20 bytes. Most cases below
  // add one fault to this text or change one field of it.
  const std::string ok = "F 80100000 1234\nR 80100000 20\n";
  struct Case {
    const char* what;
    std::string text;
  };
  // Several cases sit right at a limit. The "#" plus 128 letters makes 129 characters, 080100000
  // would fit in 32 bits but has nine digits, and the entry 80100040 lies beyond a range that ends
  // at 80100020. The byte above 0x7F is inside a comment line, so comments are held to the
  // character rule too.
  const std::vector<Case> cases = {
      {"S after F", ok + "S 80000000\n"},
      {"line of 129 characters", ok + "#" + std::string(128, 'x') + "\n"},
      {"range of length 0", "F 80100000 1234\nR 80100000 0\n"},
      {"17 ranges", [] {
         // The sums are printed in decimal but read as hex digits, giving starts 80100000,
         // 80100010 and so on up to 80100160. With 4 bytes each the ranges do not overlap, and the
         // entry lies in the first, so their number is the one fault.
         std::string t = "F 80100000 1234\n";
         for (int i = 0; i < 17; ++i) t += "R " + std::to_string(80100000 + i * 10) + " 4\n";
         return t;
       }()},
      {"nine hex digits", "F 080100000 1234\nR 80100000 20\n"},
      {"two P records", "P 1\nP 2\n" + ok},
      {"entry outside its ranges", "F 80100040 1234\nR 80100000 20\n"},
      {"entry of another segment", "F A0100000 1234\nR 80100000 20\n"},
      {"byte above 0x7F", ok + "# caf\xc3\xa9\n"},
      {"no F record", "R 80100000 20\n"},
      {"two records with one entry", ok + ok},
      {"trailing garbage", "F 80100000 1234 x\nR 80100000 20\n"},
  };
  const std::string path = dir_ + "/m.ranges";
  OverlayManifest m;
  write_file(path, "# tarnwheel overlay provenance hosted-v1\n" + ok + "P DEADBEEF00000001\n");
  // A good manifest has to pass first; otherwise the refusals below could come from a parser that
  // accepts nothing.
  ASSERT_TRUE(overlay_read_provenance(path, &m));
  EXPECT_EQ(m.kind, 1);
  EXPECT_TRUE(m.pair_present);
  // The P value has 16 hex digits and must survive in full, so a pair id cannot be held in 32
  // bits.
  EXPECT_EQ(m.pair_id, 0xDEADBEEF00000001ull);
  // No S record was written, so this is the default segment. The folder checks in other tests
  // depend on it.
  EXPECT_EQ(m.segment, 0x80000000u);
  ASSERT_EQ(m.records.size(), 1u);
  EXPECT_EQ(m.records[0].lengths[0], 0x20u);
  for (const Case& c : cases) {
    write_file(path, c.text);
    EXPECT_FALSE(overlay_read_provenance(path, &m)) << c.what;
  }
}

TEST_F(OverlayLoader, LoadRefusalsCarryTheirMessages) {
  // Set-up runs over a cache without shards, so the shards made below are not in the index and
  // reach the loader by path alone.
  init_tier();
  const std::string folder = build_dir("gcc");
  // RAM holds the routine and the manifest CRC matches it, so a refusal below comes from the shard
  // or its manifest, not from the guest bytes.
  place(kRoutine, kRoutineWords);
  const uint32_t crc = words_crc(kRoutineWords);
  const std::string manifest = manifest_for(kRoutine, crc, kRoutine, 0x20);

  // No manifest.
  ShardSpec plain;
  plain.funcs.push_back({kRoutine, ""});
  std::string p = make_shard(folder, "00100000_000000a1", plain, "");
  EXPECT_EQ(overlay_load_dll(p.c_str(), nullptr), 0);
  EXPECT_EQ(msg(), "no/empty manifest " + folder + "/00100000_000000a1.ranges — DLL left to interpreter");

  // Lower-case name, but the export must be upper-case.
  ShardSpec lower;
  // The shard exports a function for 0x80100004 while the manifest names 0x80100000. One F record
  // without its export is enough to refuse the whole shard.
  lower.funcs.push_back({0x80100004u, ""});
  p = make_shard(folder, "00100000_000000ab", lower, manifest);
  EXPECT_EQ(overlay_load_dll(p.c_str(), nullptr), 0);
  EXPECT_EQ(msg(), "manifest/export mismatch in " + p + ": missing func_80100000 -- rejecting whole DLL");

  // Pair id exported without a P record, and a P record without the export.
  ShardSpec paired = plain;
  // A pair id on one side alone counts as a mismatch, in either direction. First the shard has id
  // 7 and the manifest none, then the manifest has P 7 and the shard none.
  paired.has_pair = true;
  paired.pair_id = 7;
  p = make_shard(folder, "00100000_000000a2", paired, manifest);
  EXPECT_EQ(overlay_load_dll(p.c_str(), nullptr), 0);
  EXPECT_EQ(msg(), "DLL/manifest pair mismatch in " + p + " -- rejecting without deleting (publication may be in progress)");
  p = make_shard(folder, "00100000_000000a3", plain, "P 7\n" + manifest);
  EXPECT_EQ(overlay_load_dll(p.c_str(), nullptr), 0);
  EXPECT_EQ(msg(), "DLL/manifest pair mismatch in " + p + " -- rejecting without deleting (publication may be in progress)");

  // Missing init and flush exports.
  ShardSpec no_init = plain;
  no_init.has_init = false;
  p = make_shard(folder, "00100000_000000a4", no_init, manifest);
  EXPECT_EQ(overlay_load_dll(p.c_str(), nullptr), 0);
  EXPECT_EQ(msg(), "no overlay_init in " + p);
  ShardSpec no_flush = plain;
  no_flush.has_flush = false;
  p = make_shard(folder, "00100000_000000a5", no_flush, manifest);
  EXPECT_EQ(overlay_load_dll(p.c_str(), nullptr), 0);
  EXPECT_EQ(msg(), "no ABI-v11 cycle flush export in " + p);

  // A KSEG1 folder whose manifest has no S record.
  const std::string kseg1 = build_dir("gcc", "seg-kseg1");
  // The folder stands for segment 0xA0000000, but a manifest without an S record defaults to
  // 0x80000000, so the same shard and manifest text are refused because of where they lie.
  p = make_shard(kseg1, "00100000_000000a6", plain, manifest);
  EXPECT_EQ(overlay_load_dll(p.c_str(), nullptr), 0);
  EXPECT_EQ(msg(), "manifest " + kseg1 +
                       "/00100000_000000a6.ranges names segment 0x80000000, not its directory's 0xA0000000 -- DLL "
                       "left to interpreter");
  // A refused load must leave nothing half registered, and this covers the whole series above.
  EXPECT_EQ(overlay_native_registered_count(), 0);
}

TEST_F(OverlayLoader, LoadRegistersCandidatesAndAnIdenticalPairIsAnAlias) {
  init_tier();
  const std::string folder = build_dir("gcc");
  place(kRoutine, kRoutineWords);
  ShardSpec spec;
  spec.funcs.push_back({kRoutine, kRoutineBody});
  // An export without an F record does not refuse the shard. It gets no candidate and shows up as
  // the "1 no-manifest" in the message, the opposite of a record without an export, which does
  // refuse it.
  spec.funcs.push_back({0x80100100u, ""});  // exported without a record
  spec.has_pair = true;
  spec.pair_id = 0xABCDu;
  const std::string manifest =
      "# tarnwheel overlay provenance hosted-v1\nP ABCD\n" + manifest_for(kRoutine, words_crc(kRoutineWords), kRoutine, 0x20);
  const std::string a = make_shard(folder, "00100000_00000001", spec, manifest);
  const std::string b = make_shard(folder, "00100000_00000002", spec, manifest);
  // Saved beforehand because a successful load advances this generation by one, which ends the
  // validity of answers remembered from before it.
  const uint32_t load_gen = overlay_tier::state().load_gen;
  EXPECT_EQ(overlay_load_dll(a.c_str(), nullptr), 1);
  EXPECT_EQ(msg(), "loaded " + a + " -> 1 candidates (1 no-manifest)");
  EXPECT_EQ(overlay_tier::state().load_gen, load_gen + 1);
  // The result tells three outcomes apart: a positive count of candidates, 0 for a refusal, and -1
  // for a pair whose candidates are already registered.
  EXPECT_EQ(overlay_load_dll(b.c_str(), nullptr), -1);
  EXPECT_EQ(msg(), "validated duplicate overlay pair in " + b + " -- reusing canonical candidate bundle");
  EXPECT_EQ(overlay_pair_alias_count(), 1u);
  EXPECT_EQ(overlay_shards::reg().cands.size(), 1u) << "no second set of candidates";
  EXPECT_EQ(overlay_shards::reg().loaded.size(), 2u) << "the alias still enters the loaded table";
  uint64_t loads = 0;
  overlay_loader_counters(&loads, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr);
  // The alias entered the loaded table but is not counted as a load, so two accepted files give a
  // count of 1.
  EXPECT_EQ(loads, 1u);
}

TEST_F(OverlayLoader, CandidateWithBadBytesOrExitsRegistersInvalid) {
  init_tier();
  const std::string folder = build_dir("gcc");
  // The routine's CRC does not match RAM.
  place(kRoutine, kRoutineWords);
  ShardSpec spec;
  spec.funcs.push_back({kRoutine, ""});
  std::string p = make_shard(folder, "00100000_00000001", spec, manifest_for(kRoutine, 0x1111u, kRoutine, 0x20));
  // The load itself succeeds and returns 1, because a CRC that differs from RAM concerns the
  // candidate and not the file. The candidate is kept in state 1, invalid, and is left out of the
  // registered count checked at the end.
  EXPECT_EQ(overlay_load_dll(p.c_str(), nullptr), 1);
  EXPECT_EQ(overlay_shards::reg().cands.back().state, 1);
  // A branch whose delay slot lies past the last range.
  const std::vector<uint32_t> cut = {0x00000000u, 0x03E00008u};  // nop ; jr ra  (delay slot outside)
  // The range covers 0x80100200 up to but not including 0x80100208. The jr ra sits at 0x80100204,
  // so its delay slot at 0x80100208 is the first word outside. The CRC does match here, which
  // leaves the exit as the one reason for state 1.
  place(0x80100200u, cut);
  spec.funcs[0].entry = 0x80100200u;
  p = make_shard(folder, "00100200_00000001", spec, manifest_for(0x80100200u, words_crc(cut), 0x80100200u, 8));
  EXPECT_EQ(overlay_load_dll(p.c_str(), nullptr), 1);
  EXPECT_EQ(overlay_shards::reg().cands.back().state, 1);
  EXPECT_EQ(overlay_native_registered_count(), 0);
}

TEST_F(OverlayLoader, PublicationOnlyInsideThePrivateCacheRoot) {
  const std::string inside = routine_shard();
  // A shard outside the cache root.
  const std::string outside_dir = dir_ + "/elsewhere";
  mkdir(outside_dir.c_str(), 0700);
  ShardSpec spec;
  spec.funcs.push_back({kRoutine, kRoutineBody});
  const std::string outside = make_shard(outside_dir, "00100000_00000009", spec,
                                         manifest_for(kRoutine, words_crc(kRoutineWords), kRoutine, 0x20));
  init_tier();
  EXPECT_EQ(overlay_publish_load(outside.c_str()), nullptr);
  // The text starts with the cache root's own path, so a plain prefix comparison would accept it.
  // The five ".." steps climb out of the build folder, linux-x64, gcc, the game folder and the
  // root, and end beside the root, where elsewhere lies.
  const std::string sneaky = build_dir("gcc") + "/../../../../../elsewhere/00100000_00000009.so";
  EXPECT_EQ(overlay_publish_load(sneaky.c_str()), nullptr) << "a path that leaves the root through ..";
  // Publication has two steps: overlay_publish_load() maps the file and returns a record, and
  // overlay_adopt_published() takes that record and registers its candidates. A null record is the
  // refusal, hence the ASSERT before the record is passed on.
  OverlayPublished* rec = overlay_publish_load(inside.c_str());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(overlay_adopt_published(rec), 1);
  EXPECT_EQ(overlay_native_registered_count(), 1);
  // Published again: already loaded, released without a second load.
  rec = overlay_publish_load(inside.c_str());
  ASSERT_NE(rec, nullptr);
  // The result is 0 because no new candidate was registered. The record still has to be handed to
  // adoption, which is where it is released.
  EXPECT_EQ(overlay_adopt_published(rec), 0);
}

TEST_F(OverlayLoader, CacheFoldersOthersCanWriteAreNotLoaded) {
  routine_shard();
  const std::string folder = build_dir("gcc");
  // The mode must change before init_tier(), since the folder is judged during the scan. The shard
  // inside is valid, so an empty index can only come from the folder's mode.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  init_tier();
  EXPECT_TRUE(overlay_shards::reg().entries.empty());
  EXPECT_EQ(msg(), "overlay cache " + folder + " can be written by other users -- its shards are not loaded");
  struct stat st;
  EXPECT_NE(stat((folder + "/.abi_0002001e.ok").c_str(), &st), 0) << "not even preflighted";
  chmod(folder.c_str(), 0700);
}

// Nothing of a shard runs before its file has passed: the interface word
// is read from the file (a shard's constructor leaves a mark when it runs),
// and a shard file another user owns, others can write, or a link in its
// place is refused with the reason, at the scan and at a load.
TEST_F(OverlayLoader, ShardFilesAreCheckedBeforeAnyOfTheirCodeRuns) {
  const std::string folder = build_dir("gcc");
  const std::string mark = dir_ + "/constructor-ran";
  ShardSpec spec;
  spec.funcs.push_back({0x80102000u, ""});
  // A constructor runs as soon as the dynamic loader maps the library, before a symbol can be
  // looked up. The mark file therefore shows whether the shard was mapped at all, not merely
  // whether one of its functions was called.
  spec.extra = "#include <stdio.h>\n__attribute__((constructor)) static void ran(void) {\n"
               "  FILE* f = fopen(\"" + mark + "\", \"w\");\n  if (f) fclose(f);\n}\n";
  const std::string manifest = manifest_for(0x80102000u, 0, 0x80102000u, 8);
  const std::string good = make_shard(folder, "00102000_00000002", spec, manifest);
  init_tier();
  EXPECT_EQ(overlay_shards::reg().entries.size(), 1u);
  struct stat st;
  EXPECT_NE(stat(mark.c_str(), &st), 0) << "the scan ran the shard's constructor";

  const std::string elsewhere = dir_ + "/elsewhere.so";
  // Each case starts from a freshly built valid shard and spoils just its file's mode, owner or
  // kind. Changing the owner needs root, so that case returns false for an ordinary user and is
  // skipped. In the link case the valid shard is moved away and linked to, so its content is still
  // good.
  struct Case {
    const char* stem;
    const char* why;
    std::function<bool(const std::string&)> spoil;  // false: the case cannot be set up here
  } cases[] = {
      {"00103000_00000003", "can be written by other users", [](const std::string& p) { return chmod(p.c_str(), 0666) == 0; }},
      {"00104000_00000004", "can be written by other users", [](const std::string& p) { return chmod(p.c_str(), 0620) == 0; }},
      {"00105000_00000005", "belongs to another user",
       [](const std::string& p) { return geteuid() == 0 && chown(p.c_str(), 65534, 65534) == 0; }},
      {"00106000_00000006", "is a symbolic link",
       [&](const std::string& p) { return std::rename(p.c_str(), elsewhere.c_str()) == 0 && symlink(elsewhere.c_str(), p.c_str()) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    // The registry is emptied so that the scan below starts afresh and the count of 1 stands for
    // this round alone.
    overlay_shards::reset_for_tests();
    const std::string path = make_shard(folder, c.stem, spec, manifest);
    if (!c.spoil(path)) {
      std::remove(path.c_str());
      continue;
    }
    // An earlier scan that found just the good shard can have left the marker in the folder. It is
    // removed so that this set-up treats the folder as not yet checked.
    std::remove((folder + "/.abi_0002001e.ok").c_str());
    init_tier();
    EXPECT_EQ(overlay_shards::reg().entries.size(), 1u) << "only the good shard stays indexed";
    EXPECT_NE(msg().find("rejected 1 stale DLL(s)"), std::string::npos) << msg();
    // Being dropped from the index does not protect a load by path, so the same file is offered
    // directly and must be refused with the exact reason.
    EXPECT_EQ(overlay_load_dll(path.c_str(), nullptr), 0);
    EXPECT_EQ(msg(), "overlay shard " + path + " " + c.why + " -- not loaded");
    EXPECT_NE(stat(mark.c_str(), &st), 0) << "a refused shard's constructor ran";
    std::remove(path.c_str());
    std::remove((folder + "/" + c.stem + ".ranges").c_str());
  }
  // The good shard still loads, and only then does its constructor run.
  overlay_shards::reset_for_tests();
  init_tier();
  // The manifest CRC is 0 and nothing was placed in RAM for it. A load counts its candidates even
  // when they register as invalid, so the result is still positive.
  EXPECT_GT(overlay_load_dll(good.c_str(), nullptr), 0) << msg();
  EXPECT_EQ(stat(mark.c_str(), &st), 0);
}

// A shard file's interface word comes from its bytes alone, so damaged or
// foreign ELF images are refused with a reason and never read out of
// bounds: named damages of the header and tables, then every truncation
// and single-byte change on a grid over a real shard.
TEST_F(OverlayLoader, DamagedShardFilesAreRefusedFromTheirBytes) {
  const std::string folder = build_dir("gcc");
  ShardSpec spec;
  spec.funcs.push_back({0x80102000u, ""});
  // The manifest stays empty because overlay_shard_file_check() looks at the shard file alone.
  const std::string good = make_shard(folder, "00102000_00000002", spec, "");
  std::string bytes;
  {
    std::FILE* f = std::fopen(good.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
    std::fclose(f);
  }
  uint32_t word = 0;
  std::string why;
  // The untouched image must pass and give the right word, otherwise the refusals below would
  // prove nothing.
  ASSERT_TRUE(overlay_shard_file_check(good, &word, &why)) << why;
  EXPECT_EQ(word, static_cast<uint32_t>(OVERLAY_SHARD_ABI));
  const std::string bad = folder + "/00109000_00000009.so";
  // Writes an image to one fixed path and checks it, so each call replaces the file of the call
  // before. The mode is set to 0600 because a file that others can write would be refused for
  // that, hiding the reason under test.
  const auto check = [&](const std::string& image, std::string* reason) {
    std::FILE* f = std::fopen(bad.c_str(), "wb");
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    chmod(bad.c_str(), 0600);
    uint32_t w = 0;
    reason->clear();
    return overlay_shard_file_check(bad, &w, reason);
  };
  // The offsets are those of the 64-byte ELF header: 4 is the class, 5 the byte order, 16 the file
  // type, 18 the machine, 40 the section table's offset and 60 the number of sections. Cutting at
  // 40 bytes ends the header just before the table offset. Filling that offset with 0x7F bytes
  // puts the table far past the end, and 65535 headers of 64 bytes each would need about 4 MB.
  struct Damage {
    const char* what;
    const char* why;
    std::function<void(std::string&)> spoil;
  } damages[] = {
      {"empty", "is not a 64-bit x86 shared object", [](std::string& b) { b.clear(); }},
      {"not ELF", "is not a 64-bit x86 shared object", [](std::string& b) { b[0] = 'M'; }},
      {"32-bit class", "is not a 64-bit x86 shared object", [](std::string& b) { b[4] = 1; }},
      {"big-endian", "is not a 64-bit x86 shared object", [](std::string& b) { b[5] = 2; }},
      {"another machine", "is not a 64-bit x86 shared object", [](std::string& b) { b[18] = static_cast<char>(183); }},
      {"an executable", "is not a 64-bit x86 shared object", [](std::string& b) { b[16] = 2; }},
      {"header cut", "is not a 64-bit x86 shared object", [](std::string& b) { b.resize(40); }},
      {"section table past the end", "has a damaged section table",
       [](std::string& b) { std::memset(&b[40], 0x7F, 8); }},
      {"65535 sections", "has a damaged section table", [](std::string& b) { b[60] = b[61] = static_cast<char>(0xFF); }},
  };
  for (const Damage& d : damages) {
    std::string image = bytes;
    d.spoil(image);
    std::string reason;
    EXPECT_FALSE(check(image, &reason)) << d.what;
    EXPECT_EQ(reason, d.why) << d.what;
  }
  // Truncations and byte changes over the whole image: each one is
  // answered, a refusal always with its reason.
  int refused = 0;
  for (size_t cut = 0; cut < bytes.size(); cut += 97) {
    std::string reason;
    // An accepted image is no failure here: a changed byte in code or data the check does not use
    // leaves the interface word readable. What counts is that the check returns, and that a
    // refusal has a reason.
    if (check(bytes.substr(0, cut), &reason)) continue;
    ++refused;
    EXPECT_FALSE(reason.empty()) << cut;
  }
  for (size_t at = 0; at < bytes.size(); at += 19) {
    std::string image = bytes;
    // XOR with a nonzero value changes the byte whatever it was, so no round checks the original
    // image by accident.
    image[at] = static_cast<char>(image[at] ^ 0xA5);
    std::string reason;
    if (check(image, &reason)) continue;
    ++refused;
    EXPECT_FALSE(reason.empty()) << at;
  }
  // Guards against both loops passing without testing a refusal. The cut at 0 alone supplies one,
  // as the "empty" case above shows.
  EXPECT_GT(refused, 0);
}

TEST_F(OverlayLoader, GameIdThatIsNotAFileNameKeepsTheCacheUnread) {
  routine_shard();
  // overlay_native_init() is called directly in order to pass the game id. The id becomes a folder
  // name below the root, and "../" would lead out of it. A valid shard exists, so the empty index
  // is due to the id.
  overlay_native_init(root_.c_str(), "../SLUS-00001", kFingerprint);
  EXPECT_TRUE(overlay_shards::reg().entries.empty());
  EXPECT_EQ(msg(), "overlay cache: game id '../SLUS-00001' is not usable as a folder name -- overlays run interpreted");
}

TEST_F(OverlayLoader, HashMismatchIsReportedWhenOnlyAnotherBuildHasShards) {
  ShardSpec spec;
  spec.funcs.push_back({kRoutine, ""});
  const std::string arch = root_ + "/" + kGame + "/gcc/linux-x64";
  // Creates this build's own folder, left without shards, and with it the parent folders. The
  // mkdir below makes a single level and needs them to exist.
  build_dir("gcc");
  const std::string other = arch + "/cg17_0bea7895_gc12345678_f2";
  mkdir(other.c_str(), 0700);
  make_shard(other, "00100000_00000001", spec, "");
  init_tier();
  char own[64];
  std::snprintf(own, sizeof own, "cg18_0bea7895_gc%08x_f2", kFingerprint);
  const std::string full = std::string("*** OVERLAY CACHE HASH MISMATCH: this build reads gcc/") + own +
                       " but shards exist under gcc/cg17_0bea7895_gc12345678_f2. The autocompile is writing to a "
                       "DIFFERENT codegen/config hash than this runtime reads -> ALL overlays run INTERPRETED (slow). "
                       "Fix overlay_autocompile_cmd's --recompiler/--runtime-include to match THIS build's framework.";
  // The expected text is written out in full and then cut, so the comparison also fixes where the
  // message is truncated.
  EXPECT_EQ(msg(), full.substr(0, 255)) << "the last message holds 255 characters";
}

TEST_F(OverlayLoader, EnvironmentSwitchesAtSetUp) {
  ::setenv("PSX_NATIVE_BLOCK", "0x80100000, 0x80100000 0", 1);
  init_tier();
  uint32_t list[4] = {};
  // Three items give one entry: the repeated address is merged, 0 is not taken, and 0x80100000 is
  // stored without its segment bits as 0x00100000.
  ASSERT_EQ(overlay_native_block_list(list, 4), 1);
  EXPECT_EQ(list[0], 0x00100000u);
  EXPECT_EQ(msg(), "PSX_NATIVE_BLOCK seeded 1 native-block entry from '0x80100000, 0x80100000 0'");

  // The variables are read during set-up, so changing them takes effect only through a reset and a
  // second init_tier().
  overlay_shards::reset_for_tests();
  ::unsetenv("PSX_NATIVE_BLOCK");
  ::setenv("PSX_OVERLAY_IRQ_SUPPRESS", "1", 1);
  ::setenv("PSX_OVERLAY_IRQ_RATELIMIT", "3", 1);
  init_tier();
  int on = 0;
  // Starts at 9 so that the expected 0 must have been written by the call.
  uint32_t rate = 9;
  overlay_irq_get_suppress(&on, &rate, nullptr);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(rate, 0u) << "the rate variable is ignored while suppress is set";
}

// The interrupt check decides in a fixed order and counts one outcome.
TEST_F(OverlayLoader, InterruptCheckDecisionOrder) {
  init_tier();
  // The names follow the order of the six counters, because outcome_of() returns the index of the
  // counter that moved. Reordering one without the other would make the expectations name the
  // wrong outcome.
  enum { kUnit, kSupp, kNone, kSr, kDeliv, kEnter };
  // Runs arrange and then one check between two readings of the counters. Exactly one counter may
  // move. The return value is its index, or -1 if none did.
  auto outcome_of = [&](auto&& arrange) {
    uint64_t before[6], after[6];
    overlay_native_irq_counters(before);
    arrange();
    overlay_api_irq_check(&ctx);
    overlay_native_irq_counters(after);
    int which = -1, changed = 0;
    for (int i = 0; i < 6; ++i)
      if (after[i] != before[i]) {
        which = i;
        ++changed;
      }
    EXPECT_EQ(changed, 1);
    return which;
  };
  auto& s = overlay_tier::state();
  // Unit deferral comes first, even with everything else suppressing.
  s.unit_depth = 1;
  // A rate of 0 suppresses without letting a check through, so both reasons apply at once and the
  // expected kUnit shows which is tested first.
  overlay_irq_set_suppress(1, 0);
  EXPECT_EQ(outcome_of([] {}), kUnit);
  s.unit_depth = 0;
  EXPECT_EQ(outcome_of([] {}), kSupp);
  // A rate of 3 performs the third check of each three.
  overlay_irq_set_suppress(1, 3);
  // With nothing pending, a check that is carried out ends as kNone. That separates it from a
  // suppressed one, so the sequence shows exactly which checks the rate let through.
  psx_irq_set_registers(0, 0);
  std::vector<int> seq;
  for (int i = 0; i < 6; ++i) seq.push_back(outcome_of([] {}));
  EXPECT_EQ(seq, (std::vector<int>{kSupp, kSupp, kNone, kSupp, kSupp, kNone}));
  overlay_irq_set_suppress(0, 0);
  // CD-ROM alone pending with CD-only suppression.
  s.irq_no_cdrom = 1;
  // Bit 2 is the CD-ROM, set in both status and mask, so it is the one interrupt pending and
  // enabled.
  EXPECT_EQ(outcome_of([] { psx_irq_set_registers(4, 4); }), kSupp);
  s.irq_no_cdrom = 0;
  // SR without IEc or IM2.
  ctx.cop0[PSX_COP0_SR] = 0x401;
  EXPECT_EQ(outcome_of([&] { ctx.cop0[PSX_COP0_SR] = 0x400; }), kSr);
  EXPECT_EQ(outcome_of([&] { ctx.cop0[PSX_COP0_SR] = 0x001; }), kSr);
  // A budget suppresses checks closer together than it.
  s.irq_budget = 1000;
  // With this value the first check is let through despite the budget. It then becomes the last
  // check, and the second follows at once, well within 1000 cycles, so it is suppressed.
  s.irq_last_check = ~0ull;
  psx_irq_set_registers(0, 0);
  EXPECT_EQ(outcome_of([] {}), kNone);
  EXPECT_EQ(outcome_of([] {}), kSupp);
  s.irq_budget = 0;
}

TEST_F(OverlayLoader, GenerationsWrapToOneAndClearTheNegativeCache) {
  auto& s = overlay_tier::state();
  // The slot follows from the address: (0x80100014 >> 2) & 0x3FFF is 5, and 0x80100018 below gives
  // 6. The stamps are 1, the value the generations wrap to, so an entry left in place would look
  // current again after the wrap. That is why a wrap has to clear the cache.
  s.neg[5] = {0x80100014u, 1, 1, 1};
  s.write_gen = 0xFFFFFFFFu;
  overlay_native_bump_write_gen();
  EXPECT_EQ(s.write_gen, 1u);
  EXPECT_EQ(s.neg[5].address, 0u);
  s.neg[6] = {0x80100018u, 1, 1, 1};
  s.load_gen = 0xFFFFFFFFu;
  // This advances the load generation, here from 0xFFFFFFFF, so it wraps to 1 and clears the cache
  // just as the write generation does.
  overlay_native_reset_checks();
  EXPECT_EQ(s.load_gen, 1u);
  EXPECT_EQ(s.neg[6].address, 0u);
  s.reg_gen = 0xFFFFFFFFu;
  overlay_tier::advance_reg_gen();
  EXPECT_EQ(s.reg_gen, 1u) << "the registration generation skips 0";
}

TEST_F(OverlayLoader, NegativeCacheAnswersRepeatedMissesUntilSomethingChanges) {
  init_tier();
  const uint32_t target = 0x80000400u;  // below 64 KiB: always in the overlay area
  PsxCpuContext c = ctx;
  EXPECT_EQ(overlay_native_try_call(&c, target), 0);
  // For 0x80000400 the slot is 0x100. It is held by reference, so the comparison after the bump
  // reads the live entry and not an old copy.
  const auto& e = overlay_tier::state().neg[(target >> 2) & 0x3FFFu];
  EXPECT_EQ(e.address, target);
  EXPECT_EQ(e.write_gen, overlay_tier::state().write_gen);
  // The entry is not looked up again: it keeps its old stamp while the tier's generation moves on,
  // and that difference is what makes it stale.
  overlay_native_bump_write_gen();
  EXPECT_NE(e.write_gen, overlay_tier::state().write_gen) << "a store into native code makes the miss stale";
}

// The fixture routine runs natively through the guarded dispatch, and the
// interpreter running the same routine ends in the same state.
TEST_F(OverlayLoader, ShardFunctionRunsNativelyWithTheInterpretersResults) {
  for (const char* compiler : {"gcc", "tcc"}) {
    SCOPED_TRACE(compiler);
    // The reset also clears the counters, which is why each compiler's round can expect exactly
    // one native call at the end.
    overlay_shards::reset_for_tests();
    const std::string shard = routine_shard("00100000_00000001", compiler);
    init_tier();
    ASSERT_EQ(overlay_load_dll(shard.c_str(), nullptr), 1) << msg();
    const uint32_t data = 0x80120000u;
    // Gives both runs the same registers and memory. The return address is 0, so the routine's jr
    // ra ends with pc 0, which is also the stop address passed to psx_dispatch(). The data words
    // are written again because the first run stored its result there.
    auto arrange = [&](PsxCpuContext& c) {
      c = ctx;
      c.gpr[4] = 0x1234;
      c.gpr[5] = 0x4321;
      c.gpr[6] = data;
      c.gpr[31] = 0;
      poke(data, 0x100);
      poke(data + 4, 0);
    };
    // Native.
    PsxCpuContext native;
    arrange(native);
    const uint64_t c0 = psx_sched_now();
    ASSERT_EQ(overlay_native_try_call(&native, kRoutine), 1);
    const uint64_t native_cycles = psx_sched_now() - c0;
    // The stored word must be read now, since arranging the interpreted run sets it back to 0.
    const uint32_t native_store = peek(data + 4);
    EXPECT_EQ(native.pc, 0u);
    // Interpreted.
    overlay_native_set_exec(0);
    PsxCpuContext interp;
    arrange(interp);
    ASSERT_TRUE(psx_dispatch(&interp, kRoutine, 0));
    overlay_native_set_exec(1);
    for (int r : {2, 3, 8}) EXPECT_EQ(native.gpr[r], interp.gpr[r]) << "register " << r;
    // An absolute value as well, 0x5655, so that two runs that are wrong in the same way do not
    // pass.
    EXPECT_EQ(native.gpr[2], 0x1234u + 0x4321u + 0x100u);
    EXPECT_EQ(native_store, peek(data + 4));
    EXPECT_EQ(native_cycles, 8u) << "the shard charged its cycles through the table";
    uint64_t native_calls = 0;
    overlay_loader_counters(nullptr, nullptr, nullptr, &native_calls, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr);
    EXPECT_EQ(native_calls, 1u);
  }
}

// A JAL in interpreted code reaches the shard through the interpreter's call
// hook; the caller goes on at its return address.
TEST_F(OverlayLoader, InterpretedCallerReachesTheShardThroughTheCallHook) {
  const std::string shard = routine_shard();
  init_tier();
  ASSERT_EQ(overlay_load_dll(shard.c_str(), nullptr), 1);
  constexpr uint32_t kCaller = 0x80030000u;
  // The first word is a JAL with the target's word address in its low 26 bits: 0x80100000 gives
  // 0x0C040000. A nop fills its delay slot, so the return address is kCaller + 8, where the addiu
  // stands.
  place(kCaller, {0x0C000000u | ((kRoutine >> 2) & 0x03FFFFFFu), 0, 0x25080001u /* addiu t0, t0, 1 */, 0});
  psx_interp_translation_linked = 1;
  ctx.gpr[4] = 1;
  ctx.gpr[5] = 2;
  ctx.gpr[6] = 0x80120000u;
  ctx.gpr[29] = 0x801FFF00u;
  ctx.gpr[31] = 0;
  poke(0x80120000u, 10);
  // Stopping at kCaller + 12 lets the addiu run once after the return and ends before the last
  // nop.
  psx_dispatch(&ctx, kCaller, kCaller + 12);
  // 1 + 2 from the argument registers plus the 10 in memory; the routine returns the sum and also
  // stores it in the next word.
  EXPECT_EQ(ctx.gpr[2], 13u);
  EXPECT_EQ(peek(0x80120004u), 13u);
  EXPECT_EQ(ctx.gpr[8], 11u) << "t0 = loaded 10, then the caller's addiu at the return address";
  uint64_t native_calls = 0;
  overlay_loader_counters(nullptr, nullptr, nullptr, &native_calls, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr);
  EXPECT_EQ(native_calls, 1u);
}

}  // namespace

namespace {
// With 0x8000 - 10 candidates registered, an indexed shard with 11 manifest
// functions is suppressed with the shortfall message and never tried again.
TEST_F(OverlayLoader, CandidateShortfallSuppressesAnIndexedShard) {
  ShardSpec spec;
  std::string manifest;
  for (uint32_t i = 0; i < 11; ++i) {
    // Entries lie 0x10 apart, from 0x80100000 to 0x801000A0, and each has a range of its own, so
    // the manifest holds 11 separate functions.
    const uint32_t entry = 0x80100000u + 0x10 * i;
    spec.funcs.push_back({entry, ""});
    manifest += manifest_for(entry, 0, entry, 0x10);
  }
  const std::string path = make_shard(build_dir("gcc"), "00100000_00000001", spec, manifest);
  init_tier();
  ASSERT_EQ(overlay_shards::reg().entries.size(), 1u);
  OverlayManifestRecord rec;
  rec.count = 1;
  rec.lengths[0] = 4;
  // Registers 32758 candidates directly, without a shard behind them, at 0x80400000 to 0x8041FFD4.
  // The addresses stay clear of the shard's own entries, and exactly 10 of the 32768 places
  // remain.
  for (uint32_t i = 0; i < 0x8000u - 10; ++i) {
    rec.entry = 0x80400000u + 4 * i;
    rec.starts[0] = rec.entry;
    ASSERT_EQ(overlay_register_candidate(rec.entry & 0x1FFFFFFFu, nullptr, rec, 0, 2), 1);
  }
  // The shortfall is one place, yet the whole shard is refused rather than its first ten functions
  // being registered. The overflow count below accordingly grows by 11 and not by 1.
  EXPECT_EQ(overlay_load_dll(path.c_str(), nullptr), 0);
  EXPECT_EQ(msg(), "*** CANDIDATE TABLE SHORTFALL (32768): suppressing " + path +
                       " (11 manifest candidates, 10 slots remain); native coverage is falling back to the interpreter");
  EXPECT_EQ(overlay_shards::reg().entries[0].suppressed, 1);
  EXPECT_EQ(overlay_candidate_overflow(), 11u);
  // Replaces the shortfall text with a known mark, so that a second message, even an identical
  // one, would be noticed.
  overlay_last_msg_set("-");
  EXPECT_EQ(overlay_load_dll(path.c_str(), nullptr), 0);
  EXPECT_EQ(msg(), "-") << "a suppressed shard is refused without a message";
}
}  // namespace

namespace {
// Image shards (region 0x00010000, 1 to 8 functions) are mapped by the
// warm-up worker 5 s after set-up; the lazy load then releases that mapping
// after its own load.
TEST_F(OverlayLoader, ImageShardsAreWarmedInTheBackground) {
  ::unsetenv("PSX_OVERLAY_IMAGE_WARM");
  const uint32_t entry = 0x80010000u;
  place(entry, {0x03E00008u, 0});
  ShardSpec spec;
  spec.funcs.push_back({entry, "  c->pc = 0;\n"});
  make_shard(build_dir("gcc"), "00010000_00000001", spec, manifest_for(entry, words_crc({0x03E00008u, 0}), entry, 8));
  init_tier();
  auto& reg = overlay_shards::reg();
  // The worker's fields are atomics because it runs on its own thread. This check and the next
  // depend on its 5 s delay: they must run before it starts mapping.
  EXPECT_EQ(reg.warm_pending.load(), 1u);
  EXPECT_EQ(reg.warm[0].state.load(), 1) << "queued";
  for (int i = 0; i < 600 && reg.warm_pending.load() != 0; ++i) usleep(50 * 1000);  // a ceiling of 30 s
  ASSERT_EQ(reg.warm_pending.load(), 0u);
  EXPECT_EQ(reg.warm_loaded.load(), 1u);
  EXPECT_EQ(reg.warm[0].state.load(), 2) << "mapped";
  EXPECT_EQ(reg.loaded.size(), 0u) << "warming maps the file but registers nothing";
  // The lazy load goes by segment and region, not by path, and registers the shard's one function.
  // The worker's mapping is released only after the loader has its own, so the library stays
  // mapped throughout.
  EXPECT_EQ(overlay_lazy_load(0x80000000u, 0x10000u), 1) << msg();
  EXPECT_EQ(reg.warm[0].state.load(), 0) << "the warm mapping is released after the real load";
  EXPECT_EQ(reg.warm[0].handle.load(), nullptr);
}
}  // namespace

namespace {
// A delivering check: the guest handler runs through an exception frame.
// With CD-ROM deferral on, I_MASK bit 2 is clear while it runs and set again
// afterwards.
uint32_t g_mask_in_handler = 0;
// Globals carry the observations out, because the handlers are plain function pointers that
// receive nothing but the CPU context.
int g_handler_runs = 0;

// The native form of the four words the test writes at 0x80000080: lui, addiu, jr k0 and a nop.
// Like them it leaves 0x80001234 in k0 and in pc, charging one tick call for each word.
void kernel_vector(PsxCpuContext* c) {
  for (int i = 0; i < 4; ++i) psx_cpu_tick(c, 1u << 26);
  c->gpr[26] = 0x80001234u;
  c->pc = 0x80001234u;
}

// Acknowledges the interrupt, undoes the exception's change to SR and returns to EPC. The nest
// depth is raised for the whole body, and cycles are flushed only when the outermost level ends.
void guest_handler(PsxCpuContext* c) {
  psx_sched_nest_depth++;
  ++g_handler_runs;
  g_mask_in_handler = psx_irq_mask();
  psx_cpu_tick(c, 0);
  // The interrupt status register clears the bits written as 0, so ~1 acknowledges VBlank and
  // leaves the others pending.
  c->write32(0x1F801070u, ~1u);  // acknowledge VBlank
  // Does what rfe does: bits 2 to 5 move down to bits 0 to 3, and bits 4 and 5 stay. Entry turned
  // SR 0x401 into 0x404, and this gives 0x401 back, so interrupts are enabled again on return.
  c->cop0[PSX_COP0_SR] = (c->cop0[PSX_COP0_SR] & ~0xFu) | ((c->cop0[PSX_COP0_SR] >> 2) & 0xFu);
  psx_exc_mark_return(c);
  c->pc = c->cop0[PSX_COP0_EPC];
  if (--psx_sched_nest_depth == 0) psx_cpu_flush_cycles();
}

// Rows are keyed by address without segment bits, so 0x80000080 and 0x80001234 are found as 0x80
// and 0x1234.
const BiosDispatchEntry kRows[] = {{0x00000080u, 0, kernel_vector}, {0x00001234u, 0, guest_handler}};

TEST_F(OverlayLoader, DeliveringCheckWithCdromDeferral) {
  init_tier();
  PsxBiosDispatchUnit unit{};
  unit.rows = kRows;
  unit.row_count = 2;
  psx_bios_unit_install(&unit);
  poke(0x80000080u, 0x3C1A8000u);
  poke(0x80000084u, 0x275A1234u);
  poke(0x80000088u, 0x03400008u);
  poke(0x8000008Cu, 0);
  ctx.cop0[PSX_COP0_SR] = 0x401;
  ctx.gpr[29] = 0x801FFF00u;
  overlay_tier::state().irq_defer_cdrom = 1;
  // Mask 0x5 allows VBlank (bit 0) and CD-ROM (bit 2). Just VBlank is raised, so a delivery takes
  // place, and the handler should see 0x5 without bit 2, which is 0x1.
  psx_irq_set_registers(0, 0x5);
  psx_irq_raise(0, 0);
  // Cleared here because the global keeps its value if the test is run more than once in a
  // process.
  g_handler_runs = 0;
  uint64_t before[6], after[6];
  overlay_native_irq_counters(before);
  overlay_api_irq_check(&ctx);
  overlay_native_irq_counters(after);
  EXPECT_EQ(after[5], before[5] + 1) << "counted as enter";
  EXPECT_EQ(g_handler_runs, 1);
  EXPECT_EQ(g_mask_in_handler, 0x1u) << "CD-ROM interrupts are held back during the delivery";
  EXPECT_EQ(psx_irq_mask(), 0x5u) << "and allowed again afterwards";
  // The unit is a local variable whose address was installed, so it has to be taken out before the
  // function returns. The checks above are EXPECTs, which do not return early and so always reach
  // this line.
  psx_bios_unit_install(nullptr);
}
}  // namespace

namespace {
// A KUSEG folder whose manifest has no S record (segment 0x80000000) is
// indexed, but the scan builds no manifest candidates from it.
TEST_F(OverlayLoader, ScanSkipsAManifestOfAnotherSegmentThanItsFolder) {
  ShardSpec spec;
  spec.funcs.push_back({kRoutine, ""});
  const std::string folder = build_dir("gcc", "seg-kuseg");
  make_shard(folder, "00100000_00000001", spec, manifest_for(kRoutine, 0, kRoutine, 0x20));
  // The mismatch is reported during the scan itself, before a load is asked for. The shard still
  // gets its index entry, with the folder's segment 0 and not the manifest's.
  init_tier();
  ASSERT_EQ(overlay_shards::reg().entries.size(), 1u);
  EXPECT_EQ(overlay_shards::reg().entries[0].segment, 0u);
  EXPECT_EQ(msg(), "manifest " + folder +
                       "/00100000_00000001.ranges names segment 0x80000000, its directory 0x00000000 -- left to the "
                       "interpreter");
  // With no manifest candidate, the routine's address is not a call target, unlike a manifest
  // function from a folder of the matching segment, which is one before its shard is loaded.
  EXPECT_EQ(overlay_lazy_manifest_count(), 0u);
  EXPECT_FALSE(overlay_native_has_candidate(kRoutine));
}
}  // namespace
