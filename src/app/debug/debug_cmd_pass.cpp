// Debug commands over render passes (extra frames drawn by re-running guest
// code from a checkpoint), stereo pairs and the OpenXR hook points: their
// statistics, forced refusal, image dumps, and OpenXR recentring and enabling.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/debug/debug_cmd_host.h"
#include "core/precise.h"
#include "diag/debug_server.h"
#include "gl/passes/pass_plan.h"
#include "gl/passes/render_pass.h"
#include "gl/render_pass_service.h"
#include "mods/mod_input.h"

namespace {

using ull = unsigned long long;

// Builds a complete JSON object that cmd_render_pass_stats inserts unquoted. f.reason must not be
// null, as it is used without a check and the caller tests it first; the two GL strings may be
// null and then read as empty.
std::string failure_object(const RenderPassAttempt& f) {
  const RenderPassGlDiag& g = f.gl;
  // snprintf cuts the text at this size, and a cut object would break the whole stats reply, so
  // added fields have to be weighed against it.
  char text[2048];
  std::snprintf(
      text, sizeof text,
      "{\"reason\":\"%s\",\"attempt\":%llu,\"plan\":%llu,\"guest_cycle\":%llu,\"status\":%u,\"alpha_q16\":%u,"
      "\"struct_size\":%u,\"rect\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u},\"gl\":{\"reason\":\"%s\",\"resource\":\"%s\","
      "\"status\":%u,\"active\":%d,\"open_gen\":%d,\"generation\":%d,\"valid\":%d,\"promoted\":%d,\"hr_scale\":%d,"
      "\"out_scale\":%d,\"source_path\":%d,\"wide\":%d,\"requested_w\":%d,\"requested_h\":%d,\"capture_w\":%d,"
      "\"capture_h\":%d,\"generation_rect\":{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d},\"fbo_status\":%u,"
      "\"gl_error_before\":%u,\"gl_error\":%u}}",
      debug_json_escape(f.reason).c_str(), ull(f.attempt), ull(f.plan), ull(f.guest_cycle),
      static_cast<unsigned>(f.status), f.alpha_q16, f.struct_size, f.rect[0], f.rect[1], f.rect[2], f.rect[3],
      debug_json_escape(g.reason ? g.reason : "").c_str(), debug_json_escape(g.resource ? g.resource : "").c_str(),
      static_cast<unsigned>(g.status), g.active, g.open_gen, g.generation, g.valid, g.promoted, g.hr_scale,
      g.out_scale, g.source_path, g.wide, g.requested_w, g.requested_h, g.capture_w, g.capture_h,
      g.generation_rect[0], g.generation_rect[1], g.generation_rect[2], g.generation_rect[3], g.fbo_status,
      g.gl_error_before, g.gl_error);
  return text;
}

// Gathers several separate snapshots one after another and sends them as one flat object, so
// figures from different sources can be a moment apart.
void cmd_render_pass_stats(int32_t id, const char*) {
  RenderPassStats s{};
  render_pass_stats_get(&s);
  PsxRangeRunStats span{};
  psx_dispatch_window_run_stats(&span);
  char detail[1153];
  debug_json_escape_into(detail, sizeof detail, s.last_abort_detail);
  // The reason pointer doubles as the mark that a failure has been recorded. Without one, the
  // literal null takes the place of the object.
  const std::string failure = s.last_failure.reason ? failure_object(s.last_failure) : "null";
  PassAdmission a{};
  pass_plan_admission_get(&a);
  // Formatted apart and inserted with a plain %s, which makes it a nested object. As with
  // failure_object, text past the buffer size would be cut and leave the JSON unclosed.
  char admission[768];
  std::snprintf(admission, sizeof admission,
                "{\"plans\":%llu,\"frame\":%llu,\"zero_credit_refusals\":%llu,\"idle_ms\":%.3f,\"present_ms\":%.3f,"
                "\"prior_pass_ms\":%.3f,\"present_reserve_ms\":%.3f,\"spare_ms\":%.3f,\"frame_ms\":%.3f,"
                "\"cost_ms\":%.3f,\"budget_ms\":%.3f,\"wanted\":%u,\"planned\":%u}",
                ull(a.plans), ull(a.frame), ull(a.zero_credit_refusals), a.idle_ms, a.present_ms, a.prior_pass_ms,
                a.present_reserve_ms, a.spare_ms, a.frame_ms, a.cost_ms, a.budget_ms, a.wanted, a.planned);
  PassPresentDiag p{};
  pass_diag(&p);
  uint64_t image_bytes = 0;
  const uint32_t image_textures = pass_image_textures(&image_bytes);
  // Format and arguments are matched by position alone, so a new field has to go into both lists
  // at the same place. The ull casts are needed because uint64_t is unsigned long on some
  // platforms, while %llu asks for unsigned long long. Some keys differ from their fields:
  // "early_presents" is service_presents, "frame_images" is shown_images, and in "span_fail" the
  // "reason" is status and "after" is nested_pc.
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"plans\":%llu,\"planned\":%llu,\"wanted\":%llu,\"refused\":%llu,\"passes\":%llu,"
      "\"aborted\":%llu,\"discarded\":%llu,\"watchdog\":%llu,\"vram_leaks\":%llu,\"nesting_repairs\":%llu,"
      "\"device_reads\":%llu,\"last_device_read\":\"0x%08X\",\"last_device_read_width\":%u,\"verify_checks\":%llu,"
      "\"verify_mismatch\":%llu,\"dropped\":{\"spu\":%llu,\"cd\":%llu,\"timer\":%llu,\"dma\":%llu,\"gpu\":%llu,"
      "\"other\":%llu},\"last_pass_ms\":%.3f,\"avg_pass_ms\":%.3f,\"avg_begin_ms\":%.3f,\"avg_guest_ms\":%.3f,"
      "\"avg_end_ms\":%.3f,\"avg_restore_ms\":%.3f,\"guest_cycles_last\":%llu,\"disabled\":%d,"
      "\"promotions\":%llu,\"pass_presents\":%llu,\"blended_presents\":%llu,\"expired\":%llu,\"late_presents\":%llu,"
      "\"unmatched_flips\":%llu,\"early_presents\":%llu,\"cost_us\":%llu,\"cost_rewarms\":%llu,\"frame_images\":%llu,"
      "\"journaled\":%llu,\"image_textures\":%u,\"image_bytes\":%llu,\"status\":%u,\"backups_reused\":%llu,"
      "\"pass_attempts\":%llu,\"argument_refused\":%llu,\"status_refused\":%llu,\"begin_refused\":%llu,"
      "\"checkpoint_refused\":%llu,\"spans\":%llu,\"span_failures\":%llu,\"local_views\":%llu,"
      "\"local_attempts\":%llu,\"local_status\":%u,\"admission\":%s,\"last_failure\":%s,\"last_abort_detail\":\"%s\","
      "\"span_fail\":{\"reason\":%u,\"pc\":\"0x%08X\",\"start\":\"0x%08X\",\"stop\":\"0x%08X\",\"ra\":\"0x%08X\","
      "\"after\":\"0x%08X\",\"insns\":%llu}}",
      id, ull(s.plans), ull(s.planned), ull(s.wanted), ull(s.refused), ull(s.passes), ull(s.aborted),
      ull(s.discarded), ull(s.watchdog), ull(s.vram_leaks), ull(s.nesting_repairs), ull(s.device_reads),
      s.last_device_read, s.last_device_read_width, ull(s.verify_checks), ull(s.verify_mismatch),
      ull(s.dropped[RENDER_PASS_DROP_SPU]), ull(s.dropped[RENDER_PASS_DROP_CD]), ull(s.dropped[RENDER_PASS_DROP_TIMER]),
      ull(s.dropped[RENDER_PASS_DROP_DMA]), ull(s.dropped[RENDER_PASS_DROP_GPU]),
      ull(s.dropped[RENDER_PASS_DROP_OTHER]), s.last_pass_ms, s.avg_pass_ms, s.avg_begin_ms, s.avg_guest_ms,
      s.avg_end_ms, s.avg_restore_ms, ull(s.guest_cycles_last), s.disabled, ull(p.promotions), ull(p.presents),
      ull(p.blended), ull(p.expired), ull(p.late), ull(p.flips_unmatched), ull(p.service_presents),
      ull(static_cast<uint64_t>(p.cost_us)), ull(p.rewarms), ull(p.shown_images), ull(pass_journaled()),
      image_textures, ull(image_bytes), static_cast<unsigned>(render_pass_unavailable_reason()),
      ull(pass_backups_reused()), ull(s.pass_attempts), ull(s.argument_refused), ull(s.status_refused),
      ull(s.begin_refused), ull(s.checkpoint_refused), ull(s.spans), ull(s.span_failures), ull(s.local_views),
      ull(s.local_attempts), static_cast<unsigned>(render_pass_local_view_status()), admission, failure.c_str(),
      detail, span.status, span.pc, span.start, span.end, span.ra, span.nested_pc, ull(span.insns));
}

// Shared by openxr_stats and openxr_control, so a control request is answered with the same fields
// as a status query.
void reply_openxr_status(int32_t id) {
  OpenXrStatus x{};
  openxr_get_status(&x);
  // The texts sit in fixed arrays. strnlen stops at the array's end, so one filled to the last
  // byte without a terminator is still read within bounds. An empty stage is reported as "off",
  // while the other two texts stay empty.
  const std::string stage = x.stage[0] ? debug_json_escape(std::string(x.stage, strnlen(x.stage, sizeof x.stage)))
                                       : std::string("off");
  const std::string runtime = debug_json_escape(std::string(x.runtime, strnlen(x.runtime, sizeof x.runtime)));
  const std::string failure =
      debug_json_escape(std::string(x.last_failure, strnlen(x.last_failure, sizeof x.last_failure)));
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"compiled\":%u,\"enabled\":%u,\"initialized\":%u,\"running\":%u,\"state\":%u,"
      "\"tracking\":%u,\"frame_open\":%u,\"result\":%d,\"stage\":\"%s\",\"runtime\":\"%s\",\"last_failure\":\"%s\","
      "\"last_failure_result\":%d,\"view_flags\":%llu,\"waits\":%llu,\"submitted\":%llu,\"empty\":%llu,"
      "\"failures\":%llu,\"predicted_time\":%llu,\"ipd_m\":%.6f,\"units_per_meter\":%.6f,\"gl_version\":%llu,"
      "\"min_gl_version\":%llu,\"max_gl_version\":%llu,\"swapchain_format\":%lld,\"submitted_layer\":%u,"
      "\"quad_submitted\":%llu,\"submitted_source\":%u,\"native_submitted\":%llu,\"submitted_native_frame\":%llu,"
      "\"quad_distance_m\":%.6f,\"quad_width_m\":%.6f,\"quad_height_m\":%.6f,\"losses\":%llu}",
      id, x.compiled, x.enabled, x.initialized, x.running, x.state, x.tracking, x.frame_open, x.result, stage.c_str(),
      runtime.c_str(), failure.c_str(), x.last_failure_result, ull(x.view_flags), ull(x.waits), ull(x.submitted),
      ull(x.empty), ull(x.failures), ull(x.predicted_time), x.ipd_m, x.units_per_meter, ull(x.gl_version),
      ull(x.min_gl_version), ull(x.max_gl_version), static_cast<long long>(x.swapchain_format), x.submitted_layer,
      ull(x.quad_submitted), x.submitted_source, ull(x.native_submitted), ull(x.submitted_native_frame),
      x.quad_distance_m, x.quad_width_m, x.quad_height_m, ull(x.losses));
}

// Numbers of an array, each through format.
template <typename T>
std::string list(const T* v, int n, const char* format) {
  // The values 1, 2, 3 with "%d" give "[1,2,3]", and n = 0 gives "[]". The format has to suit T,
  // because the value passes through a variadic call that does not convert it.
  std::string out = "[";
  // Room for the longest number sent here: the largest float has 39 digits before the point, so
  // with a sign, the point and 9 decimals it takes 50 characters.
  char one[64];
  for (int i = 0; i < n; ++i) {
    std::snprintf(one, sizeof one, format, v[i]);
    if (i) out += ',';
    out += one;
  }
  return out + "]";
}
std::string floats(const float* v, int n, const char* format) {
  // Holds at most 9 values, so n must not exceed that; the calls here pass 2, 3 or 4.
  double d[9];
  for (int i = 0; i < n; ++i) d[i] = v[i];
  return list(d, n, format);
}

void cmd_openxr_views(int32_t id, const char*) {
  OpenXrStatus x{};
  // One snapshot serves both eyes, so their poses and the submitted pair named above them come
  // from the same call.
  openxr_get_status(&x);
  // This reply is sent in pieces: the head here, one object for each eye, then the closing text.
  // No error reply or early return may come in between, or the client gets half an object.
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"predicted_time\":%llu,\"submitted_pair_id\":%llu,\"submitted_guest_cycle\":%llu,"
      "\"submitted_predicted_time\":%llu,\"eyes\":[",
      id, ull(x.predicted_time), ull(x.submitted_pair_id), ull(x.submitted_guest_cycle),
      ull(x.submitted_predicted_time));
  for (int eye = 0; eye < 2; ++eye) {
    const OpenXrEyeView& e = x.eyes[eye];
    // The temporary strings live until the end of the whole call, so their c_str() pointers stay
    // good while the text is formatted. "fov_lrud" and "projection_q16" have four values, the
    // rotation nine.
    debug_server_reply_printf(
        "%s{\"eye\":%d,\"position_m\":%s,\"orientation_xyzw\":%s,\"fov_lrud\":%s,\"rotation_q12\":%s,"
        "\"translation\":%s,\"projection_q16\":%s}",
        eye ? "," : "", eye, floats(e.position_m, 3, "%.6f").c_str(), floats(e.orientation_xyzw, 4, "%.6f").c_str(),
        floats(e.fov_lrud, 4, "%.6f").c_str(), list(e.rotation_q12, 9, "%d").c_str(),
        list(e.translation, 3, "%d").c_str(), list(e.projection_q16, 4, "%d").c_str());
  }
  // Closes the "eyes" array and the object opened by the first piece.
  debug_server_reply_append("]}");
}

void cmd_openxr_input(int32_t id, const char*) {
  OpenXrInputRecord r{};
  openxr_input_snapshot(&r);
  // The arrays hold one entry for each of two indices, and "stick" nests a pair of values inside
  // each, as in [[a,b],[c,d]]. "p1_source" is no part of the snapshot: it is asked of the input
  // layer for index 0 while the reply is being built.
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"sequence\":%llu,\"synthetic\":%u,\"focused\":%u,\"active\":%s,"
      "\"stick\":[%s,%s],\"trigger\":%s,\"squeeze\":%s,\"trigger_active\":%s,\"squeeze_active\":%s,"
      "\"buttons\":%s,\"buttons_active\":%s,\"p1_source\":%d}",
      id, ull(r.sequence), r.synthetic, r.focused, list(r.active, 2, "%u").c_str(),
      floats(r.stick[0], 2, "%.6f").c_str(), floats(r.stick[1], 2, "%.6f").c_str(),
      floats(r.trigger, 2, "%.6f").c_str(), floats(r.squeeze, 2, "%.6f").c_str(),
      list(r.trigger_active, 2, "%u").c_str(), list(r.squeeze_active, 2, "%u").c_str(),
      list(r.buttons, 2, "%u").c_str(), list(r.buttons_active, 2, "%u").c_str(),
      mod_input_has_controller_source(0) ? 1 : 0);
}

void cmd_openxr_hands(int32_t id, const char*) {
  OpenXrHandsRecord r{};
  // Filled in after the zeroing and before the call, so the record reaches openxr_hands_snapshot
  // already carrying its own size.
  r.size = sizeof r;
  // A refused snapshot is answered as an error, so a client does not take a zeroed record for
  // hands resting at the origin.
  if (!openxr_hands_snapshot(&r)) return debug_server_reply_error(id, "hand snapshot unavailable");
  // Built as two levels in the order of r.pose[hand][k]: [[00,01],[10,11]]. It is complete before
  // the reply starts, which lets the whole answer go out in one call.
  std::string poses = "[";
  for (int hand = 0; hand < 2; ++hand) {
    poses += hand ? ",[" : "[";
    for (int k = 0; k < 2; ++k) {
      const OpenXrHandPose& p = r.pose[hand][k];
      // Holds one pose: seven floats of at most 50 characters each, the two flag words and the key
      // names.
      char one[512];
      std::snprintf(one, sizeof one, "%s{\"active\":%u,\"flags\":%u,\"position_m\":%s,\"orientation_xyzw\":%s}",
                    k ? "," : "", p.active, p.flags, floats(p.position_m, 3, "%.9f").c_str(),
                    floats(p.orientation_xyzw, 4, "%.9f").c_str());
      poses += one;
    }
    poses += "]";
  }
  poses += "]";
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"sequence\":%llu,\"synthetic\":%u,\"focused\":%u,\"origin_valid\":%u,"
      "\"predicted_time\":%llu,\"age_ms\":%u,\"origin_position_m\":%s,\"origin_orientation_xyzw\":%s,\"pose\":%s}",
      id, ull(r.sequence), r.synthetic, r.focused, r.origin_valid, ull(r.predicted_time), r.age_ms,
      floats(r.origin_position_m, 3, "%.9f").c_str(), floats(r.origin_orientation_xyzw, 4, "%.9f").c_str(),
      poses.c_str());
}

void cmd_openxr_stats(int32_t id, const char*) { reply_openxr_status(id); }

void cmd_openxr_control(int32_t id, const char* request) {
  // Recentring runs first and on its own, so it takes effect even when the enable in the same
  // request is refused and the reply is an error.
  if (static_cast<int32_t>(debug_cmd_int(request, "recenter", 0)) != 0) openxr_recenter();
  // The default -1 stands for "leave as it is". Zero and positive values are passed on to
  // openxr_enable; any negative value counts as no request.
  const int enable = static_cast<int32_t>(debug_cmd_int(request, "enable", -1));
  if (enable >= 0 && !openxr_enable(enable)) {
    debug_server_reply_error(id, "OpenXR enable refused (not compiled or rendering)");
    return;
  }
  // Read after both actions, so the reply shows the state they left.
  reply_openxr_status(id);
}

void cmd_stereo_stats(int32_t id, const char*) {
  // Static keeps the 100 records off the stack. All calls share the one array, so the handler must
  // not run on two threads at once.
  static StereoCaptureRecord records[100];
  // The capacity passed here has to match the array, since the loop below trusts n as its limit.
  const int32_t n = stereo_capture_records(records, 100);
  std::string captures = "[";
  for (int32_t i = 0; i < n; ++i) {
    const StereoCaptureRecord& r = records[i];
    char row[320];
    std::snprintf(row, sizeof row,
                  "%s{\"pair_id\":%llu,\"guest_cycle\":%llu,\"width\":%u,\"height\":%u,\"left_eye\":0,\"right_eye\":1,"
                  "\"view_offset\":[[%d,%d,%d],[%d,%d,%d]]}",
                  i ? "," : "", ull(r.pair_id), ull(r.guest_cycle), r.width, r.height, r.eye_view[0][0],
                  r.eye_view[0][1], r.eye_view[0][2], r.eye_view[1][0], r.eye_view[1][1], r.eye_view[1][2]);
    // Too long a list is refused as a whole rather than cut, as a cut list would not parse. A row
    // has at most 319 characters, so 100 rows and the bracket reach 31901; the limit comes into
    // play only if the row buffer or the record count grows.
    if (captures.size() + std::string_view(row).size() > 32764) {
      debug_server_reply_error(id, "capture metadata response overflow");
      return;
    }
    captures += row;
  }
  captures += "]";
  // Two sources feed the reply: the totals and last results of the pair attempts, and the pair now
  // published, which becomes the nested "published" object.
  StereoPairStats s{};
  render_pass_stereo_stats_get(&s);
  StereoDiag pub{};
  stereo_diag(&pub);
  // The eye hashes go out as quoted text of 16 hex digits, since a JSON reader that keeps numbers
  // as doubles would round large 64-bit values. The failure texts may be null and then read as
  // empty.
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"attempts\":%llu,\"pairs\":%llu,\"refused\":%llu,\"failed\":%llu,\"shed\":%llu,"
      "\"status\":%u,\"last_pair_id\":%llu,\"last_guest_cycle\":%llu,\"eye_cycles\":[%llu,%llu],"
      "\"eye_hashes\":[\"%016llx\",\"%016llx\"],\"eye_view\":[[%d,%d,%d],[%d,%d,%d]],\"last_eye\":%d,"
      "\"last_failure\":\"%s\",\"last_failed_attempt\":%llu,\"last_failed_eye\":%d,\"last_failed_reason\":\"%s\","
      "\"retained_pair_id\":%llu,\"last_pair_ms\":%.3f,\"avg_pair_ms\":%.3f,\"published\":{\"valid\":%u,"
      "\"pair_id\":%llu,\"guest_cycle\":%llu,\"width\":%u,\"height\":%u,\"staged_mask\":%u,\"mode\":%u,"
      "\"presents\":%llu},\"captures\":%s}",
      id, ull(s.attempts), ull(s.pairs), ull(s.refused), ull(s.failed), ull(s.shed),
      static_cast<unsigned>(render_pass_stereo_status()), ull(s.last_pair_id), ull(s.last_guest_cycle),
      ull(s.eye_cycles[0]), ull(s.eye_cycles[1]), ull(s.eye_hashes[0]), ull(s.eye_hashes[1]), s.eye_view[0][0],
      s.eye_view[0][1], s.eye_view[0][2], s.eye_view[1][0], s.eye_view[1][1], s.eye_view[1][2], s.last_eye,
      debug_json_escape(s.last_failure ? s.last_failure : "").c_str(), ull(s.last_failed_attempt),
      s.last_failed_eye, debug_json_escape(s.last_failed_reason ? s.last_failed_reason : "").c_str(),
      ull(s.retained_pair_id), s.last_pair_ms, s.avg_pair_ms, pub.published ? 1u : 0u, ull(pub.pair_id),
      ull(pub.guest_cycle), static_cast<unsigned>(pub.width), static_cast<unsigned>(pub.height), pub.staged_mask,
      pub.mode, ull(pub.presents), captures.c_str());
}

// The dump folder of a dump command: the request's relative path once the
// server has checked it (inside the diagnostics folder, through no link);
// the arming joins it onto that folder itself. Empty after an error reply.
std::string dump_folder_arg(int32_t id, const char* request) {
  // Receives the checked path, but only the verdict matters: the function returns the relative
  // text, because the arming call adds the diagnostics folder itself and would otherwise add it
  // twice.
  std::filesystem::path checked;
  // The empty result tells the caller that an error has already been answered, so it returns
  // without a second reply.
  if (!debug_server_arg_path(id, request, "path", &checked)) return {};
  char relative[4096] = "";
  debug_server_arg(request, "path", relative, sizeof relative);
  return relative;
}

void cmd_stereo_dump(int32_t id, const char* request) {
  // The folder is settled before the count is read, so a request with both wrong is answered about
  // the path.
  const std::string folder = dump_folder_arg(id, request);
  if (folder.empty()) return;
  const int count = static_cast<int32_t>(debug_cmd_int(request, "count", 1));
  // A count out of range is refused, not clamped, and nothing is armed. The upper bound equals the
  // number of records cmd_stereo_stats can list.
  if (count < 1 || count > 100) {
    debug_server_reply_error(id, "count must be 1..100");
    return;
  }
  // The folder text is a local string that ends with this handler, so its pointer is good only for
  // the length of the call.
  stereo_dump_arm(folder.c_str(), count);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"count\":%d}", id, count);
}

void cmd_render_pass_dump(int32_t id, const char* request) {
  const std::string folder = dump_folder_arg(id, request);
  if (folder.empty()) return;
  const int count = static_cast<int32_t>(debug_cmd_int(request, "count", 1));
  pass_dump_arm(folder.c_str(), count);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"count\":%d}", id, count);
}

void cmd_render_pass_refuse(int32_t id, const char* request) {
  // A request without "on" switches the forced refusal on; "on" of 0 lifts it. Any other number is
  // reduced to 1 before it is passed on and echoed.
  const int on = static_cast<int32_t>(debug_cmd_int(request, "on", 1)) != 0 ? 1 : 0;
  pass_force_refuse(on);
  // The status is asked for after the switch, so the reply already reflects the new setting.
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"on\":%d,\"status\":%u}", id, on,
                            static_cast<unsigned>(render_pass_unavailable_reason()));
}

}  // namespace

// Ties each command name to its handler, and the handlers are not visible outside this file.
// openxr_stats and openxr_control end in the same status reply, so a field added there shows up in
// both.
void debug_cmd_pass_register(void) {
  debug_server_register("render_pass_stats", cmd_render_pass_stats);
  debug_server_register("openxr_stats", cmd_openxr_stats);
  debug_server_register("openxr_views", cmd_openxr_views);
  debug_server_register("openxr_control", cmd_openxr_control);
  debug_server_register("openxr_input", cmd_openxr_input);
  debug_server_register("openxr_hands", cmd_openxr_hands);
  debug_server_register("stereo_stats", cmd_stereo_stats);
  debug_server_register("stereo_dump", cmd_stereo_dump);
  debug_server_register("render_pass_dump", cmd_render_pass_dump);
  debug_server_register("render_pass_refuse", cmd_render_pass_refuse);
}
