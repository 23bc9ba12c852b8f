// Rollback and netplay session answers that the audio output and the CD-ROM
// controller read.
#pragma once
#include "state/netplay_interfaces.h"
#include "state/selfcheck.h"
