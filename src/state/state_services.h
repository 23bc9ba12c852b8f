// Save-state, rollback and netplay services the console core calls at its
// safe points and the launch calls at start-up: the save-state engine and
// slots, the null netplay / rollback / rewind interfaces and the rollback
// self-check.
#pragma once
#include "state/netplay_interfaces.h"
#include "state/savestate.h"
#include "state/savestate_slots.h"
#include "state/selfcheck.h"
