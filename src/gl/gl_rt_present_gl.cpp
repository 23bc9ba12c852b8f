// The OpenGL part of the present thread: a second context that shares
// objects with the rendering context, one colour texture and framebuffer
// per swap slot (created in the rendering context), and the redirect that
// makes framebuffer 0 mean the current slot while the present thread is
// on. Fences order the two contexts: the producer's fence before the
// present thread's blit, the present thread's fence before the slot is
// drawn into again.
#include <atomic>
#include <cstdio>

#include "gl/gl_internal.h"
#include "gl/gl_rt_present.h"
#include "platform/sdl/sdl_gl.h"
#include "platform/sdl/sdl_host.h"

using glr::g;

namespace {

// Rendering code that binds framebuffer 0 through the gl table lands in the current slot;
// gl_present_thread_swap fences and submits that slot, and gl_present_slot blits its texture to
// the window and swaps on the present thread. gl_present_thread_start moves the rendering context
// to the anchor window and installs the redirect once the thread runs; gl_present_thread_stop
// undoes both. Both threads use gp: while the present thread runs, a Slot is changed only while it
// is the current one, and the queue hands it over. If a slot cannot be completed, the present
// thread stops and the caller swaps again.
struct Slot {
  GLuint texture = 0, renderbuffer = 0, framebuffer = 0;
  int w = 0, h = 0;
  uint32_t generation = 0;
};

struct GlPresent {
  int requested = 0, slots = 3;
  bool on = false;
  void* shared = nullptr;
  // While the present thread owns the window's surface, the rendering
  // context is current on this hidden 1 x 1 window instead (EGL lets a
  // surface be current on one thread only); it draws only into the slots.
  SDL_Window* anchor = nullptr;
  GLenum format = GL_RGBA8;
  // The swap interval for the present thread's context: the emulation
  // thread sets it, the present thread applies it before its next swap
  // when the change count differs from the one it applied.
  std::atomic<int> swap_interval{0}, swap_changes{0};
  int swap_applied = -1;  // present thread only
  Slot slot[4];
  // Present thread only: its own read framebuffers (framebuffers are not
  // shared between contexts) and the generation each was attached at.
  GLuint read_fbo[4] = {};
  uint32_t read_generation[4] = {};
  PFNGLBINDFRAMEBUFFERPROC real_bind = nullptr;
  int refuse_slots = 0;  // tests: slot framebuffers report incomplete
};

GlPresent gp;

// Needs the rendering context current, since framebuffer names belong to one context. generation
// is left alone, so the next creation gets a number the present thread has not attached yet.
void delete_slot(Slot& s) {
  if (s.framebuffer) gl.glDeleteFramebuffers(1, &s.framebuffer);
  if (s.renderbuffer) gl.glDeleteRenderbuffers(1, &s.renderbuffer);
  if (s.texture) gl.glDeleteTextures(1, &s.texture);
  s.texture = s.renderbuffer = s.framebuffer = 0;
  s.w = s.h = 0;
}

void window_size(int* w, int* h) {
  *w = *h = 0;
  if (g.window) sdl_host_window_size_in_pixels(g.window, w, h);
  // A missing window or a reported size of 0 counts as 1 x 1, because zero-sized storage would
  // make the slot framebuffer incomplete.
  if (*w < 1) *w = 1;
  if (*h < 1) *h = 1;
}

int gl_present_slot_context(void*, int on) {
  if (on) {
    if (!sdl_gl_make_current(g.window, gp.shared)) return 0;
    // The change count starts at 0 and only grows, so -1 makes the first present apply the
    // interval to this context.
    gp.swap_applied = -1;
    return 1;
  }
  for (int i = 0; i < 4; ++i) {
    // These names exist only in the shared context, so they go before it is released from this
    // thread.
    if (gp.read_fbo[i]) gl.glDeleteFramebuffers(1, &gp.read_fbo[i]);
    gp.read_fbo[i] = 0;
    gp.read_generation[i] = 0;
  }
  gl.glFinish();
  sdl_gl_make_current(g.window, nullptr);
  return 1;
}

uint64_t gl_present_slot(void*, int index, uint64_t fence) {
  // The count is read before the interval, the reverse of the setter's order. A change arriving
  // between the two loads raises the count afterwards, so the next present applies it and none is
  // lost.
  const int changes = gp.swap_changes.load();
  if (changes != gp.swap_applied) {
    gp.swap_applied = changes;
    const int interval = gp.swap_interval.load();
    // A driver may refuse a negative interval; plain sync to every refresh is the fallback.
    if (!sdl_gl_set_swap_interval(interval) && interval < 0) sdl_gl_set_swap_interval(1);
  }
  if (fence) {
    GLsync f = reinterpret_cast<GLsync>(fence);
    // The GPU does this wait; the call does not block the thread. The submit passed ownership of
    // the fence to this side, which deletes it.
    gl.glWaitSync(f, 0, GL_TIMEOUT_IGNORED);
    gl.glDeleteSync(f);
  }
  const Slot& s = gp.slot[index];
  const bool fresh = gp.read_fbo[index] == 0;
  if (fresh) gl.glGenFramebuffers(1, &gp.read_fbo[index]);
  gp.real_bind(GL_READ_FRAMEBUFFER, gp.read_fbo[index]);
  // The slot's texture is replaced when the window size changes, and this framebuffer would go on
  // reading the old one. The attachment is renewed only then or on first use.
  if (fresh || gp.read_generation[index] != s.generation) {
    gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.texture, 0);
    gp.read_generation[index] = s.generation;
  }
  int W = 0, H = 0;
  window_size(&W, &H);
  gp.real_bind(GL_DRAW_FRAMEBUFFER, 0);
  gl.glDisable(GL_SCISSOR_TEST);
  // Equal sizes copy pixel for pixel. After a resize, a 640 x 480 slot still queued for a 1280 x
  // 960 window is stretched with linear filtering instead.
  if (s.w == W && s.h == H) {
    gl.glBlitFramebuffer(0, 0, s.w, s.h, 0, 0, s.w, s.h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  } else {
    gl.glViewport(0, 0, W, H);
    gl.glClearColor(0.f, 0.f, 0.f, 1.f);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    gl.glBlitFramebuffer(0, 0, s.w, s.h, 0, 0, W, H, GL_COLOR_BUFFER_BIT, GL_LINEAR);
  }
  // The fence sits after the blit and before the swap: the producer has to wait only until the
  // slot's texture has been read, not until the frame is on screen.
  GLsync done = gl.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  sdl_gl_swap_window(g.window);
  return reinterpret_cast<uint64_t>(done);
}

void gl_delete_sync(void*, uint64_t result) {
  if (result) gl.glDeleteSync(reinterpret_cast<GLsync>(result));
}

// Takes the place of glBindFramebuffer in the gl table. Code here that means the real framebuffer
// 0 must call gp.real_bind, or it would get a slot. If creating the slot fails,
// gl_present_slot_fbo returns 0 and the real framebuffer 0 is bound.
void APIENTRY gl_bind_framebuffer_redirect(GLenum target, GLuint framebuffer) {
  if (framebuffer == 0 && gp.on) framebuffer = gl_present_slot_fbo();
  gp.real_bind(target, framebuffer);
}

}  // namespace

void gl_present_thread_request(int requested, int slots) {
  gp.requested = requested ? 1 : 0;
  // Clamps to 2..4: 0 gives 2, 3 stays 3, 9 gives 4.
  gp.slots = slots < 3 ? 2 : slots > 4 ? 4 : slots;
}

void gl_present_thread_requested(int* requested, int* slots) {
  if (requested) *requested = gp.requested;
  if (slots) *slots = gp.slots;
}

int gl_present_thread_on(void) { return gp.on ? 1 : 0; }

void gl_present_thread_set_swap_interval(int interval) {
  // The value is stored before the count is raised, so a present thread that sees the new count
  // also sees the new interval.
  gp.swap_interval = interval;
  gp.swap_changes.fetch_add(1);
}

int gl_present_thread_start(void) {
  if (!gp.requested || gp.on || !g.window || !g.context) return gp.on ? 1 : 0;
  if (!gl.glFenceSync || !gl.glWaitSync || !gl.glDeleteSync) {
    std::printf("tarnwheel: present thread: no sync objects; swaps stay on the render thread\n");
    std::fflush(stdout);
    return 0;
  }
  gp.real_bind = gl.glBindFramebuffer;
  gp.real_bind(GL_FRAMEBUFFER, 0);
  // Older errors are drained first, so the check after the query sees only the query's own.
  while (gl.glGetError() != GL_NO_ERROR) {
  }
  GLint alpha = 8;
  using AttachmentQuery = void(APIENTRY*)(GLenum, GLenum, GLenum, GLint*);
  if (auto query = reinterpret_cast<AttachmentQuery>(sdl_gl_get_proc_address("glGetFramebufferAttachmentParameteriv")))
    query(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_ALPHA_SIZE, &alpha);
  // Only a reported alpha size of 0 selects GL_RGB8. A failed query, or a missing entry point that
  // leaves alpha at 8, keeps GL_RGBA8.
  gp.format = gl.glGetError() != GL_NO_ERROR || alpha > 0 ? GL_RGBA8 : GL_RGB8;
  gp.shared = sdl_gl_create_shared_context(g.window);
  if (!gp.shared) {
    std::printf("tarnwheel: present thread: shared context failed (%s); swaps stay on the render thread\n",
                sdl_host_error());
    std::fflush(stdout);
    sdl_gl_make_current(g.window, g.context);
    return 0;
  }
  gp.anchor = sdl_host_create_window("tarnwheel render", 1, 1, kSdlWindowOpenGl | kSdlWindowHidden);
  // The rendering context lets go of the real window here, so that the present thread can make the
  // shared context current on it.
  sdl_gl_make_current(g.window, nullptr);
  if (!gp.anchor || !sdl_gl_make_current(gp.anchor, g.context)) {
    std::printf("tarnwheel: present thread: start failed; swaps stay on the render thread\n");
    std::fflush(stdout);
    sdl_gl_delete_context(gp.shared);
    gp.shared = nullptr;
    sdl_host_destroy_window(gp.anchor);
    gp.anchor = nullptr;
    sdl_gl_make_current(g.window, g.context);
    return 0;
  }
  for (Slot& s : gp.slot) s = Slot{};
  for (int i = 0; i < 4; ++i) gp.read_fbo[i] = 0, gp.read_generation[i] = 0;
  gp.swap_interval = g.swap_interval;
  gp.swap_changes.fetch_add(1);
  // A local is enough, as present_thread_start copies it. That call returns after
  // gl_present_slot_context has run on the new thread, so a failed make-current shows up here as a
  // failed start.
  const PresentThreadConfig cfg{gp.slots, gl_present_slot_context, gl_present_slot, gl_delete_sync, nullptr};
  if (!present_thread_start(&cfg)) {
    std::printf("tarnwheel: present thread: start failed; swaps stay on the render thread\n");
    std::fflush(stdout);
    sdl_gl_delete_context(gp.shared);
    gp.shared = nullptr;
    sdl_gl_make_current(g.window, g.context);
    sdl_host_destroy_window(gp.anchor);
    gp.anchor = nullptr;
    return 0;
  }
  gp.on = true;
  // The current binding is not touched: framebuffer 0 means a slot from the next bind through the
  // table on.
  gl.glBindFramebuffer = gl_bind_framebuffer_redirect;
  std::printf("tarnwheel: present thread on (%d slots)\n", gp.slots);
  std::fflush(stdout);
  return 1;
}

void gl_present_thread_stop(void) {
  if (!gp.on) return;
  gl.glFlush();
  // Presents what is queued and joins the thread, whose last callback releases the window. Until
  // then the slots and the shared context are in use and must not be deleted.
  present_thread_stop();
  gp.on = false;
  gl.glBindFramebuffer = gp.real_bind;
  for (Slot& s : gp.slot) delete_slot(s);
  sdl_gl_delete_context(gp.shared);
  gp.shared = nullptr;
  // The context moves back to the real window before the anchor it was current on is destroyed.
  sdl_gl_make_current(g.window, g.context);
  sdl_host_destroy_window(gp.anchor);
  gp.anchor = nullptr;
  gp.real_bind(GL_FRAMEBUFFER, 0);
}

SDL_Window* gl_present_render_window(void) { return gp.on && gp.anchor ? gp.anchor : g.window; }

unsigned gl_present_slot_fbo(void) {
  const int index = gp.on ? present_thread_current_slot() : -1;
  if (index < 0) return 0;
  int w = 0, h = 0;
  window_size(&w, &h);
  Slot& s = gp.slot[index];
  if (s.framebuffer && s.w == w && s.h == h) return s.framebuffer;
  GLint old_texture = 0, old_renderbuffer = 0;
  gl.glGetIntegerv(GL_TEXTURE_BINDING_2D, &old_texture);
  gl.glGetIntegerv(GL_RENDERBUFFER_BINDING, &old_renderbuffer);
  // The current slot is in the rendering state, so the present thread is not using it and its
  // objects can be replaced.
  delete_slot(s);
  gl.glGenTextures(1, &s.texture);
  gl.glBindTexture(GL_TEXTURE_2D, s.texture);
  gl.glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(gp.format), w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  gl.glGenRenderbuffers(1, &s.renderbuffer);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, s.renderbuffer);
  gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  gl.glGenFramebuffers(1, &s.framebuffer);
  gp.real_bind(GL_FRAMEBUFFER, s.framebuffer);
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.texture, 0);
  gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, s.renderbuffer);
  const bool complete = gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE && !gp.refuse_slots;
  gl.glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(old_texture));
  gl.glBindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(old_renderbuffer));
  s.w = w;
  s.h = h;
  // Tells the present thread to attach the new texture. Comparing texture names would not do,
  // since GL may hand out a deleted name again.
  ++s.generation;
  if (!complete) {
    // A slot nobody can draw into would present black frames: give the
    // swaps back to the rendering thread instead.
    std::printf("tarnwheel: present thread: slot FBO incomplete; swaps go straight to the window\n");
    std::fflush(stdout);
    gl_present_thread_stop();
    return 0;
  }
  return s.framebuffer;
}

bool gl_present_thread_swap(void) {
  if (!gp.on) return false;
  // Also creates the slot when nothing bound framebuffer 0 during this frame, so the present
  // thread gets a texture to blit.
  if (!gl_present_slot_fbo()) return false;  // the present thread just stopped
  GLsync fence = gl.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  // Without the flush the fence might never reach the GPU, and the other context's wait on it
  // might not end.
  gl.glFlush();
  uint64_t old = 0;
  present_thread_submit(reinterpret_cast<uint64_t>(fence), &old, nullptr);
  // old is the fence of the new slot's previous present, or 0 if it has had none. Waiting on it
  // keeps new drawing from overtaking the blit that still reads the texture; the fence is now this
  // side's to delete.
  if (old) {
    GLsync f = reinterpret_cast<GLsync>(old);
    gl.glWaitSync(f, 0, GL_TIMEOUT_IGNORED);
    gl.glDeleteSync(f);
  }
  GLint draw = 0, read = 0;
  gl.glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
  gl.glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
  // A slot framebuffer left bound would let later draws change a frame that is already queued.
  // Draw and read bindings are checked separately because they can differ.
  for (const Slot& s : gp.slot) {
    if (s.framebuffer && static_cast<GLuint>(draw) == s.framebuffer) gp.real_bind(GL_DRAW_FRAMEBUFFER, 0);
    if (s.framebuffer && static_cast<GLuint>(read) == s.framebuffer) gp.real_bind(GL_READ_FRAMEBUFFER, 0);
  }
  return true;
}

void gl_present_thread_test_refuse_slots(int refuse) { gp.refuse_slots = refuse; }
