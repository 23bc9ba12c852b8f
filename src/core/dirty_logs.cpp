// One-record logs of code run from dirty RAM.
#include "core/dirty_logs.h"

namespace {

// Keeps a copy of the newest record only, beside a count of those logged.
template <typename Record>
struct OneRecordLog {
  Record last{};
  uint64_t total = 0;
  void put(const Record* r) {
    if (!r) return;
    last = *r;
    // The sequence number is the count before this record: the first gets 0 and leaves a total of
    // 1. The caller's own seq is overwritten in the copy.
    last.seq = total++;
  }
  uint64_t get(Record* out) const {
    if (out && total) *out = last;
    return total;
  }
};

OneRecordLog<PsxDirtyBlockRecord> g_block;
OneRecordLog<PsxDirtyFlowRecord> g_flow;
OneRecordLog<PsxDirtyInsnRecord> g_insn;

}  // namespace

extern "C" {
void psx_dispatch_log_dirty_block(const PsxDirtyBlockRecord* record) { g_block.put(record); }
void psx_dispatch_log_dirty_flow(const PsxDirtyFlowRecord* record) { g_flow.put(record); }
void psx_dispatch_log_dirty_insn(const PsxDirtyInsnRecord* record) { g_insn.put(record); }
uint64_t psx_dirty_block_log(PsxDirtyBlockRecord* last) { return g_block.get(last); }
uint64_t psx_dirty_flow_log(PsxDirtyFlowRecord* last) { return g_flow.get(last); }
uint64_t psx_dirty_insn_log(PsxDirtyInsnRecord* last) { return g_insn.get(last); }
void psx_dirty_logs_reset(void) {
  // Assigning empty logs also clears the totals, so numbering starts again at 0.
  g_block = {};
  g_flow = {};
  g_insn = {};
}
}
