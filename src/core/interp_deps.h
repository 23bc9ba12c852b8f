// Services of the execution core's run loop, interrupt and exception code
// that the interpreter, the runtime dispatcher and the precise slices use.
#pragma once
#include "core/cpu_run.h"
#include "core/irq.h"
