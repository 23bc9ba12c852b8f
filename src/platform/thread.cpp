#include "platform/thread.h"

#include <sys/resource.h>
#include <unistd.h>

bool platform_thread_set_priority(ThreadPriority priority) {
  int nice = 0;
  switch (priority) {
    case ThreadPriority::BelowNormal: nice = 5; break;
    case ThreadPriority::Normal: nice = 0; break;
    case ThreadPriority::AboveNormal: nice = -5; break;
  }
  // On Linux the niceness is per thread when set on the thread id.
  return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0;
}
