// Scheduling priority of the calling thread.
#pragma once

enum class ThreadPriority { BelowNormal, Normal, AboveNormal };

// Sets the calling thread's niceness (+5, 0 or -5 against normal). Raising
// needs the privilege to do so; a refusal leaves the priority as it was and
// returns false.
bool platform_thread_set_priority(ThreadPriority priority);
