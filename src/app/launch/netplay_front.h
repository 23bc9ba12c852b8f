// The application's side of the netplay session front end: the host hooks
// the admission wait and the session end use (window events, gamepads, the
// stalled present, shutdown), the local pad sample, the split-screen local
// viewport, the software present window and the online GPU arrangement.
#pragma once
#include <cstdint>

struct LaunchSettings;
struct PadReport;

// Installs the host hooks and keeps the launch's split-screen settings.
void netplay_front_install(const LaunchSettings& s);
// Keeps the launch's split-screen settings alone (the mod selection applies
// the local viewport before the front end is installed).
void netplay_front_set_split(const LaunchSettings& s);

// The local pad sample of pad slot 0 or 1: 1 when the slot has an input
// source, else 0 with every button released and centred axes.
int netplay_sample_local_pad(int seat, PadReport* out);
// The split-screen local viewport of the local seat (on when enabled and
// the game configuration names a split type), with its display aspect.
void netplay_apply_local_viewport(int enable);
// Dual raster in use (software authority, OpenGL presenting).
int netplay_dual_raster_active(void);
// Prepares the window's software present (renderer, streaming texture,
// staging pixels); -1 on failure.
int netplay_sw_present_prepare(void);
// The online GPU arrangement: the software renderer is the authority at
// scale 1; with OpenGL available it keeps presenting at the internal scale.
void netplay_arrange_gpu(int gl_available, int internal_scale);
// Forgets the online arrangement (dual raster, the failed software present).
void netplay_front_clear_modes(void);
