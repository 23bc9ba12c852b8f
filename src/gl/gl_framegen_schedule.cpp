// The frame-generation schedule: the decision at every present record and
// the timer step that paces generated frames, over the caller's clock.
#include <cstdio>
#include <cstring>

#include "gl/gl_framegen.h"

namespace {

// Holds a real frame back and fills the wait with paced generated ones. fg_present_begin sorts a
// present into repeat or new picture and measures frames_per_present, which fg_present_plan needs
// next to choose a count and start the hold. While held is set, fg_timer_step picks wait, generate
// or show, fg_timer_generated moves the deadline on after each attempt, and fg_plan_end closes the
// hold. Backoff and cadence live in the same FgSchedule, so trouble seen at a present or timer
// step carries into later plans.
constexpr uint64_t kRecentNs = 500000000ull;

void set_reason(FgSchedule* s, const char* text) { std::snprintf(s->reason, sizeof s->reason, "%s", text); }

// The subtraction is unsigned, so a clock reading before last_gen_ns wraps to a huge age and
// counts as not recent.
bool recent_gen(const FgSchedule* s, uint64_t now) { return s->have_gen && now - s->last_gen_ns < kRecentNs; }

double guest_rate(double hz) { return hz > 1 ? hz : 59.94; }

void ensure_cadence(FgSchedule* s) {
  if (!s->cadence_ready) {
    framegen_cadence_init(&s->cadence, 15, 2.0);
    s->cadence_ready = true;
  }
}

}  // namespace

void fg_schedule_reset(FgSchedule* s) {
  *s = FgSchedule{};
  ensure_cadence(s);
}

void fg_schedule_restart(FgSchedule* s) {
  // Only the running totals survive; position, plan, deadline and backoff return to their
  // defaults.
  FgSchedule kept = *s;
  fg_schedule_reset(s);
  s->dropped = kept.dropped;
  s->flips = kept.flips;
  s->not_planned = kept.not_planned;
  s->guest_late = kept.guest_late;
  s->guest_late_ignored = kept.guest_late_ignored;
  s->backed_up = kept.backed_up;
  s->backed_up_ignored = kept.backed_up_ignored;
  s->behind = kept.behind;
  s->cut_short = kept.cut_short;
  s->generated = kept.generated;
  s->other_backoff = kept.other_backoff;
}

void fg_backoff_note(FgSchedule* s, int method, double now_s, const char* reason) {
  // The backoff settings depend on the method, so a change of method starts the backoff afresh,
  // while the same method keeps its state from failure to failure.
  if (method != s->backoff_method) {
    if (method != 0)
      framegen_backoff_init(&s->backoff, 0.1, 1.0, 1.0);
    else
      framegen_backoff_init(&s->backoff, 0.5, 8.0, 2.0);
    s->backoff_method = method;
  }
  // Only the first letter is tested: "guest late" counts here and "queue backed up" goes to
  // other_backoff, so the wording of a new reason decides its counter.
  if (reason && reason[0] == 'g')
    ++s->guest_late;
  else
    ++s->other_backoff;
  framegen_backoff_fail(&s->backoff, now_s, reason);
  ensure_cadence(s);
  framegen_cadence_restart(&s->cadence, s->frames_per_present, now_s);
  set_reason(s, reason ? reason : "");
}

// Writes reason only when it returns false. Just the width and height of the rectangles must
// match; a list that moved on the display still passes.
bool fg_lists_usable(const FrameGenList* older, const FrameGenList* newer, char* reason, size_t size) {
  const char* why = nullptr;
  if (!newer || !newer->valid)
    why = "newer list invalid";
  else if (!older || !older->valid)
    why = "older list invalid";
  else if (older->rect.w != newer->rect.w || older->rect.h != newer->rect.h) {
    std::snprintf(reason, size, "display size changed %dx%d@%d,%d -> %dx%d@%d,%d", older->rect.w, older->rect.h,
                  older->rect.x, older->rect.y, newer->rect.w, newer->rect.h, newer->rect.x, newer->rect.y);
    return false;
  } else if (older->wide_width != newer->wide_width)
    why = "wide width changed";
  else if (newer->scale <= 0)
    why = "no scale";
  if (why) {
    std::snprintf(reason, size, "%s", why);
    return false;
  }
  return true;
}

FgDecision fg_present_begin(FgSchedule* s, const FgPresentIn* in) {
  FgDecision d{kFgPresentNow, false, false, 0, false};
  ensure_cadence(s);
  if (s->last_valid && in->key.x == s->last_x && in->key.y == s->last_y) {
    ++s->same_count;
    // While a frame is held the timer decides what is shown, so a repeat of the old picture is
    // dropped.
    if (s->held) {
      ++s->dropped;
      d.action = kFgDrop;
    }
    return d;
  }
  d.new_position = true;
  if (s->held) d.flush_held_first = true;
  // A picture presented once and repeated twice leaves same_count at 2, so the next new position
  // gives 3 frames per present; the cap is 4.
  s->frames_per_present = s->last_valid ? (s->same_count + 1 > 4 ? 4 : s->same_count + 1) : 1;
  s->last_valid = true;
  s->last_x = in->key.x;
  s->last_y = in->key.y;
  s->same_count = 0;
  ++s->flips;
  return d;
}

FgDecision fg_present_plan(FgSchedule* s, const FgPresentIn* in) {
  FgDecision d{kFgPresentNow, false, false, 0, false};
  const uint64_t now = in->now_ns;
  const double now_s = static_cast<double>(now) * 1e-9;
  const bool recent = recent_gen(s, now);
  if (in->dynres_reason && in->dynres_reason[0]) set_reason(s, in->dynres_reason);
  if (in->guest_late) {
    // Lateness is charged to generation only if a frame was generated within the last half second,
    // and not when method 1 took under 3 ms of GPU time.
    if (recent && !(in->method == 1 && in->last_gen_gpu_s < 0.003))
      fg_backoff_note(s, in->method, now_s, "guest late");
    else
      ++s->guest_late_ignored;
  }
  const double rate = guest_rate(in->guest_hz);
  // producer_wait_ns is a running total, so only its growth counts, and a total that went down
  // counts as zero. At 2 frames per present and 60 Hz the limit is 2 * 0.25 / 60, about 8.3 ms.
  const uint64_t grown = in->producer_wait_ns > s->last_wait_ns ? in->producer_wait_ns - s->last_wait_ns : 0;
  s->last_wait_ns = in->producer_wait_ns;
  if (static_cast<double>(grown) * 1e-9 > s->frames_per_present * 0.25 / rate) {
    if (recent)
      fg_backoff_note(s, in->method, now_s, "queue backed up");
    else
      ++s->backed_up_ignored;
  }
  if (recent && in->present_skipped) {
    ++s->behind;
    framegen_cadence_restart(&s->cadence, s->frames_per_present, now_s);
  }
  const double period = s->frames_per_present / rate;
  const int slots = framegen_refresh_multiple(period, in->display_hz);
  const double per_frame = s->frames_per_present * in->cpu_avg_s + in->swap_avg_s;
  char why[96];
  if (in->newer_elsewhere) {
    set_reason(s, "newer list is another buffer");
    ++s->not_planned;
    return d;
  }
  if (!fg_lists_usable(in->older, in->newer, why, sizeof why)) {
    set_reason(s, why);
    ++s->not_planned;
    return d;
  }
  int n = 0;
  // Forced mode skips the backoff, hold and budget checks: 5 refresh slots give 4 generated
  // frames, and fewer than 3 slots still give 1.
  if (in->forced) {
    n = slots < 3 ? 1 : slots - 1;
  } else {
    if (s->backoff_method >= 0 && !framegen_backoff_ready(&s->backoff, now_s)) {
      set_reason(s, "backing off");
    } else if (in->present_skipped) {
      set_reason(s, "present skipped");
    } else if (now < in->hold_until_ns) {
      set_reason(s, "dynres hold");
    } else {
      // The cadence advances only at presents that pass the checks above, and its result caps the
      // planned count.
      const int32_t cap = framegen_cadence_advance(&s->cadence, now_s);
      n = framegen_plan_count(period, framegen_slot_rate(period, in->display_hz), per_frame,
                              in->gen_cost_s + in->swap_avg_s, 0.85, cap);
      if (n <= 0) set_reason(s, "no budget");
    }
  }
  if (n <= 0) {
    ++s->not_planned;
    return d;
  }
  s->planned = n;
  // shown is the number of the next generated frame, counted from 1, so the plan is used up once
  // shown exceeds planned.
  s->shown = 1;
  s->start = now;
  s->period = static_cast<uint64_t>(period * 1e9);
  s->spacing = static_cast<uint64_t>(framegen_frame_interval(period, in->display_hz, n) * 1e9);
  // A deadline left by the previous plan is kept if it falls within one spacing of the start,
  // which carries the pacing across presents; otherwise the first frame is due at once.
  if (s->next_deadline < s->start || s->next_deadline > s->start + s->spacing) s->next_deadline = s->start;
  s->held = true;
  d.action = kFgHold;
  d.n = n;
  d.call_timer = true;
  return d;
}

FgTimerOut fg_timer_step(FgSchedule* s, const FgTimerIn* in) {
  FgTimerOut out{kFgTimerIdle, 0, 0};
  if (!s->held) return out;
  const uint64_t now = in->now_ns;
  const bool waited = in->wait_count != s->wait_count;
  // Unless forced, a plan goes on only while the guest is not behind and wait_count has not moved;
  // otherwise the held frame is shown early.
  if (!(in->forced || (in->frames_behind == 0 && !waited))) {
    if (!waited && in->frames_behind >= 2 && recent_gen(s, now)) {
      ++s->behind;
      framegen_cadence_restart(&s->cadence, s->frames_per_present, static_cast<double>(now) * 1e-9);
    }
    if (s->shown <= s->planned) ++s->cut_short;
    s->wait_count = in->wait_count;
    out.action = kFgTimerShowHeld;
    return out;
  }
  if (now < s->next_deadline) {
    out.action = kFgTimerWait;
    out.deadline = s->next_deadline;
    return out;
  }
  if (s->shown > s->planned) {
    out.action = kFgTimerShowHeld;
    return out;
  }
  // The fraction follows the clock, not the frame number. With a spacing of a quarter period, a
  // step at the start gives 0.25, and one running half a spacing late gives 0.375. A zero period
  // gives 1.0, which shows the held frame.
  const double f = s->period ? (static_cast<double>(now - s->start) + static_cast<double>(s->spacing)) /
                                   static_cast<double>(s->period)
                             : 1.0;
  if (f >= 0.985) {
    out.action = kFgTimerShowHeld;
    return out;
  }
  out.action = kFgTimerGenerate;
  out.fraction = f;
  return out;
}

uint64_t fg_timer_generated(FgSchedule* s, uint64_t now_ns, bool presented) {
  if (presented) {
    s->last_gen_ns = now_ns;
    s->have_gen = true;
    ++s->generated;
  }
  // A frame that was not presented still uses up its place, so failures cannot keep the plan open,
  // but it does not count as recent generation.
  ++s->shown;
  s->next_deadline = framegen_advance_deadline(s->next_deadline, now_ns, s->spacing);
  return s->next_deadline;
}

// The timer step leaves held set when it asks for the held frame; until this runs, repeats are
// dropped and the timer stays active.
void fg_plan_end(FgSchedule* s) {
  s->held = false;
  s->planned = 0;
}
