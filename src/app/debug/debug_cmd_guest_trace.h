// Registration of the debug command families over guest threads, dirty-RAM
// execution, the function trace and BIOS calls, the memory card and its
// interrupts, the memory watches and the probes (called from
// app_debug_register_commands).
#pragma once
#include <cstdlib>

#include "app/debug/debug_cmd_irq_args.h"
#include "diag/debug_server.h"

// A work buffer for a reply built as one piece, freed with the handler.
struct DebugCmdWork {
  DebugCmdText t{nullptr, 0};
  // False, after the "oom" reply, when the buffer cannot be had.
  bool get(int32_t id, size_t size) {
    t.data = static_cast<char*>(std::malloc(size));
    if (!t.data) {
      debug_server_reply_error(id, "oom");
      return false;
    }
    t.size = size;
    t.data[0] = '\0';
    return true;
  }
  void send() { debug_server_reply_append(t.data); }
  ~DebugCmdWork() { std::free(t.data); }
};

// Appends the physical range {lo, hi} of the request (each masked to 29
// bits, not compared) to a range table of max slots and answers its slot
// and the stored values; a full table answers full before the keys are read.
void debug_cmd_range_arm(int32_t id, const char* request, uint32_t* lo, uint32_t* hi, uint32_t* count, uint32_t max,
                         const char* full);

void debug_cmd_threads_register(void);
void debug_cmd_dirtyram_register(void);
void debug_cmd_flow_register(void);
void debug_cmd_cardirq_register(void);
void debug_cmd_memwatch_register(void);
void debug_cmd_cycprobe_register(void);
