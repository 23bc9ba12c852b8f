// The "pfx 1" preset text: parser, shader resolvers, preset files and the
// built-in presets. Preset and shader files come from the player: every
// word is copied into a fixed buffer and cut there, files are read only
// when they are regular and at most 1 MiB, and every failure is a message.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gl/postfx.h"
#include "gl/postfx_builtin.h"
#include "platform/regular_file.h"

namespace {

constexpr size_t kMaxShaderFile = 1048576;

// Callers may pass no buffer at all: a null err or a size of 0 drops the message. Longer messages
// are cut by vsnprintf, which still ends them with a NUL.
void put_err(char* err, size_t size, const char* fmt, ...) {
  if (!err || size == 0) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(err, size, fmt, ap);
  va_end(ap);
}

// Allocates with malloc because pass shaders are released with std::free in postfx_preset_clear
// and in the shader directive. Returns null when memory runs out.
char* heap_copy(const char* text) {
  const size_t n = std::strlen(text);
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out) std::memcpy(out, text, n + 1);
  return out;
}

// '#' ends a word just like a blank, and next_word skips only spaces and tabs. Once the cursor
// stands on '#' or '\r', each further word of that line is therefore empty, which gives comments
// and CRLF line ends without extra code.
bool word_end(char c) { return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#'; }

// Reads the next word of a line (after blanks) into buf, keeping at most
// cap characters; the cursor moves past the whole word.
void next_word(const char*& p, const char* line_end, char* buf, size_t cap) {
  while (p < line_end && (*p == ' ' || *p == '\t')) ++p;
  // buf needs cap + 1 bytes, the last one for the NUL. With cap 3 the word "linear" is stored as
  // "lin", yet the cursor ends after the 'r', so the next call does not pick up the rest as a new
  // word.
  size_t n = 0;
  while (p < line_end && !word_end(*p)) {
    if (n < cap) buf[n++] = *p;
    ++p;
  }
  buf[n] = '\0';
}

// A decimal float prefix of text (leading '+' allowed), independent of the
// locale; false when no number starts there. *rest is the first character
// after it.
bool read_float(const char* text, float* out, const char** rest) {
  const char* s = text;
  // from_chars takes a '-' but no '+', so one '+' is skipped by hand. Without this test "+-1"
  // would pass as -1.
  if (*s == '+' && (s[1] == '-' || s[1] == '+')) return false;
  if (*s == '+') ++s;
  const char* end = s + std::strlen(s);
  const auto r = std::from_chars(s, end, *out, std::chars_format::general);
  // Covers both text that is no number and a value that does not fit a float; a lone '+' leaves an
  // empty range and fails here too.
  if (r.ec != std::errc()) return false;
  if (rest) *rest = r.ptr;
  return true;
}

// State carried through the lines of one preset. parse_directive leaves its message in msg, and
// postfx_parse_preset alone adds the line number and copies it to the caller.
struct Parser {
  PostfxShaderResolver resolver;
  void* context;
  PostfxPreset* out;
  char msg[200];  // the message before the line prefix
};

// Searches only the passes below index before. An input lookup passes the current index, so a pass
// can name earlier passes but not itself or a later one, and the pass graph cannot form a cycle.
int find_pass(const PostfxPreset* p, int before, const char* name) {
  for (int i = 0; i < before; ++i)
    if (std::strcmp(p->passes[i].name, name) == 0) return i;
  return -1;
}

// One directive line; false with the message in ps.msg.
bool parse_directive(Parser& ps, const char* directive, const char* p, const char* line_end) {
  PostfxPreset* pr = ps.out;
  char a[512], b[32];
  if (std::strcmp(directive, "pass") == 0) {
    char name[32];
    next_word(p, line_end, name, 31);
    if (pr->pass_count >= kPostfxMaxPasses) {
      std::snprintf(ps.msg, sizeof ps.msg, "more than %d passes", kPostfxMaxPasses);
      return false;
    }
    if (!name[0]) {
      std::snprintf(ps.msg, sizeof ps.msg, "pass needs a name");
      return false;
    }
    // The comparison uses the name as already cut to 31 characters, so two long names that differ
    // only after that point count as duplicates.
    if (find_pass(pr, pr->pass_count, name) >= 0) {
      std::snprintf(ps.msg, sizeof ps.msg, "duplicate pass '%s'", name);
      return false;
    }
    PostfxPass& np = pr->passes[pr->pass_count++];
    // Zero is the default of each choice field (rgba8, linear, replace, run) and leaves the counts
    // at 0 and the shader null. Only scale needs another start value.
    std::memset(&np, 0, sizeof np);
    std::memcpy(np.name, name, std::strlen(name) + 1);
    np.scale = 1.0f;
    return true;
  }
  if (pr->pass_count == 0) {
    std::snprintf(ps.msg, sizeof ps.msg, "'%s' outside a pass", directive);
    return false;
  }
  // Directives apply to the pass opened last; the check above guarantees that there is one.
  const int index = pr->pass_count - 1;
  PostfxPass& pass = pr->passes[index];
  if (std::strcmp(directive, "shader") == 0) {
    next_word(p, line_end, a, 511);
    if (!a[0]) {
      std::snprintf(ps.msg, sizeof ps.msg, "shader needs an argument");
      return false;
    }
    // A second shader line in the same pass replaces the first. The old text is freed and the
    // pointer nulled before the resolver runs, so a failed resolve leaves nothing for
    // postfx_preset_clear to free twice.
    std::free(pass.shader);
    pass.shader = nullptr;
    // Starts empty so that a resolver that fails without writing a message still gets the fallback
    // text below.
    char rerr[160] = {};
    pass.shader = ps.resolver(a, ps.context, rerr, sizeof rerr);
    if (!pass.shader) {
      std::snprintf(ps.msg, sizeof ps.msg, "%s", rerr[0] ? rerr : "shader not found");
      return false;
    }
    return true;
  }
  if (std::strcmp(directive, "input") == 0) {
    char sampler[32];
    next_word(p, line_end, sampler, 31);
    next_word(p, line_end, b, 31);
    if (!sampler[0] || !b[0]) {
      std::snprintf(ps.msg, sizeof ps.msg, "input <sampler> <source>");
      return false;
    }
    if (pass.input_count >= kPostfxMaxInputs) {
      std::snprintf(ps.msg, sizeof ps.msg, "more than %d inputs", kPostfxMaxInputs);
      return false;
    }
    int source;
    // The fixed words are tested before pass names, so a pass that is itself named "mask" or
    // "previous" cannot be reached by that name as an input.
    if (std::strcmp(b, "source") == 0) {
      source = kPostfxSource;
    } else if (std::strcmp(b, "source_down") == 0) {
      source = kPostfxSourceDown;
    } else if (std::strcmp(b, "mask") == 0) {
      source = kPostfxMask;
      pr->uses_mask = 1;
    } else if (std::strcmp(b, "previous") == 0) {
      if (index == 0) {
        std::snprintf(ps.msg, sizeof ps.msg, "the first pass has no previous");
        return false;
      }
      // An earlier pass is stored as its index in the preset: in the third pass, index 2,
      // "previous" becomes 1.
      source = index - 1;
    } else {
      source = find_pass(pr, index, b);
      if (source < 0) {
        std::snprintf(ps.msg, sizeof ps.msg, "unknown input '%s' (source, mask, previous or an earlier pass)", b);
        return false;
      }
    }
    PostfxInput& in = pass.inputs[pass.input_count++];
    std::memcpy(in.sampler, sampler, std::strlen(sampler) + 1);
    in.source = source;
    return true;
  }
  if (std::strcmp(directive, "scale") == 0) {
    next_word(p, line_end, b, 31);
    float v = 0.0f;
    // Written as !(v > 0) so that a NaN, which from_chars accepts as text, is refused as well;
    // infinity falls to the upper bound.
    if (!b[0] || !read_float(b, &v, nullptr) || !(v > 0.0f) || v > 4.0f) {
      std::snprintf(ps.msg, sizeof ps.msg, "scale must be in (0, 4]");
      return false;
    }
    pass.scale = v;
    return true;
  }
  struct Choice {
    const char* directive;
    const char* first;
    const char* second;
    int32_t* field;
    const char* message;
  };
  // The table holds pointers into the current pass, so it is built anew for each directive. The
  // first word stores 0 and the second 1, an order later code relies on: the final check in
  // postfx_parse_preset tests blend == 1 for "screen".
  const Choice choices[] = {
      {"format", "rgba8", "rgba16f", &pass.format, "format must be rgba8 or rgba16f"},
      {"filter", "linear", "nearest", &pass.filter, "filter must be linear or nearest"},
      {"blend", "replace", "screen", &pass.blend, "blend must be replace or screen"},
      {"generated", "run", "reuse", &pass.generated, "generated must be reuse or run"},
  };
  for (const Choice& c : choices) {
    if (std::strcmp(directive, c.directive) != 0) continue;
    next_word(p, line_end, b, 15);
    if (std::strcmp(b, c.first) == 0) {
      *c.field = 0;
    } else if (std::strcmp(b, c.second) == 0) {
      *c.field = 1;
    } else {
      std::snprintf(ps.msg, sizeof ps.msg, "%s", c.message);
      return false;
    }
    return true;
  }
  if (std::strcmp(directive, "uniform") == 0) {
    char name[32];
    next_word(p, line_end, name, 31);
    if (pass.uniform_count >= kPostfxMaxUniforms) {
      std::snprintf(ps.msg, sizeof ps.msg, "more than %d uniforms", kPostfxMaxUniforms);
      return false;
    }
    if (!name[0]) {
      std::snprintf(ps.msg, sizeof ps.msg, "uniform needs a name");
      return false;
    }
    // Values that are not given stay 0, since all four are copied below: "uniform tint 1 0.5"
    // stores a count of 2 and the values 1, 0.5, 0, 0.
    float values[4] = {0, 0, 0, 0};
    int count = 0;
    while (count < 4) {
      next_word(p, line_end, b, 31);
      if (!b[0]) break;
      const char* rest = nullptr;
      // Here the whole word must be a number, so "1.0f" is refused because 'f' is left over.
      if (!read_float(b, &values[count], &rest) || *rest != '\0') {
        std::snprintf(ps.msg, sizeof ps.msg, "bad number '%s'", b);
        return false;
      }
      ++count;
    }
    if (count == 0) {
      std::snprintf(ps.msg, sizeof ps.msg, "uniform '%s' needs 1..4 values", name);
      return false;
    }
    PostfxUniform& u = pass.uniforms[pass.uniform_count++];
    std::memcpy(u.name, name, std::strlen(name) + 1);
    u.value_count = count;
    std::memcpy(u.values, values, sizeof values);
    return true;
  }
  std::snprintf(ps.msg, sizeof ps.msg, "unknown directive '%s'", directive);
  return false;
}

}  // namespace

// Frees the shader of each slot in the array, not just of the first pass_count, so the preset must
// have been zeroed or parsed before. A second call does no harm, since the pointers are nulled.
// The name and the other pass fields stay.
void postfx_preset_clear(PostfxPreset* preset) {
  if (!preset) return;
  for (PostfxPass& pass : preset->passes) {
    std::free(pass.shader);
    pass.shader = nullptr;
  }
  preset->pass_count = 0;
}

int postfx_parse_preset(const char* text, const char* name, PostfxShaderResolver resolver, void* context,
                        PostfxPreset* out, char* err, size_t err_size) {
  if (!out) return 0;
  // Overwrites the preset without freeing: shaders from an earlier parse must be released with
  // postfx_preset_clear first. The zeroed pointers also let the error paths below clear a
  // half-parsed preset.
  std::memset(out, 0, sizeof *out);
  if (name) std::snprintf(out->name, sizeof out->name, "%s", name);
  if (err && err_size) err[0] = '\0';
  Parser ps{resolver ? resolver : postfx_resolve_builtin_shader, context, out, {}};
  const char* p = text ? text : "";
  int line = 0;
  bool header = false;
  while (*p) {
    const char* line_end = std::strchr(p, '\n');
    if (!line_end) line_end = p + std::strlen(p);
    ++line;
    const char* cur = p;
    // Moves on to the next line before this one is parsed, so the loop advances whatever the line
    // holds. A last line without a newline leaves p on the NUL and ends the loop.
    p = *line_end ? line_end + 1 : line_end;
    char directive[32];
    next_word(cur, line_end, directive, 31);
    // Blank lines and comment lines are skipped but have been counted, so error messages give the
    // line as an editor shows it. They may also stand before the header.
    if (!directive[0]) continue;
    bool ok;
    if (!header) {
      char arg[16];
      next_word(cur, line_end, arg, 15);
      ok = std::strcmp(directive, "pfx") == 0 && std::strcmp(arg, "1") == 0;
      if (!ok) std::snprintf(ps.msg, sizeof ps.msg, "expected 'pfx 1' first");
      header = ok;
    } else {
      ok = parse_directive(ps, directive, cur, line_end);
    }
    if (!ok) {
      // Parsing stops at the first bad line, and the shaders resolved so far are released, so a
      // failed call leaves the caller nothing to free.
      put_err(err, err_size, "line %d: %s", line, ps.msg);
      postfx_preset_clear(out);
      return 0;
    }
  }
  if (!header || out->pass_count == 0) {
    put_err(err, err_size, "line %d: %s", line, header ? "no passes" : "empty preset");
    postfx_preset_clear(out);
    return 0;
  }
  // The shader line may stand anywhere within its pass, so a missing one can be told only after
  // the whole text has been read.
  for (int i = 0; i < out->pass_count; ++i) {
    if (!out->passes[i].shader) {
      put_err(err, err_size, "pass '%s' has no shader", out->passes[i].name);
      postfx_preset_clear(out);
      return 0;
    }
  }
  // Which pass is last is known only now. It is forced to full scale and to run on generated
  // frames, whatever the text asked for; the check above ensures that pass_count is at least 1.
  PostfxPass& last = out->passes[out->pass_count - 1];
  last.scale = 1.0f;
  last.generated = 0;
  for (int i = 0; i + 1 < out->pass_count; ++i) {
    if (out->passes[i].blend == 1) {
      put_err(err, err_size, "pass '%s': only the last pass may blend", out->passes[i].name);
      postfx_preset_clear(out);
      return 0;
    }
  }
  return 1;
}

// The result points into the built-in table and must not be freed; postfx_resolve_builtin_shader
// hands out a heap copy instead.
const char* postfx_builtin_shader(const char* name) {
  if (!name) return nullptr;
  for (const PostfxBuiltinShader& s : kPostfxBuiltinShaders)
    if (std::strcmp(s.name, name) == 0) return s.body;
  return nullptr;
}

char* postfx_resolve_builtin_shader(const char* argument, void*, char* err, size_t err_size) {
  static const char kPrefix[] = "builtin:";
  if (!argument || std::strncmp(argument, kPrefix, sizeof kPrefix - 1) != 0) {
    put_err(err, err_size, "built-in presets take built-in shaders only: '%s'", argument ? argument : "");
    return nullptr;
  }
  // sizeof counts the NUL, hence the - 1: "builtin:" is 8 characters, and the name starts at index
  // 8.
  const char* name = argument + sizeof kPrefix - 1;
  const char* body = postfx_builtin_shader(name);
  if (!body) {
    put_err(err, err_size, "unknown built-in shader '%s'", name);
    return nullptr;
  }
  char* copy = heap_copy(body);
  if (!copy) put_err(err, err_size, "out of memory");
  return copy;
}

// Returns malloc memory that the caller releases with std::free, or null with a message. An empty
// file is a success and gives an empty string.
char* postfx_read_text_file(const char* path, char* err, size_t err_size) {
  if (!path || !*path) {
    put_err(err, err_size, "cannot open '%s'", path ? path : "");
    return nullptr;
  }
  std::string why;
  uint64_t size = 0;
  // Only regular files: a pipe or a device named by a preset cannot block
  // or feed the loader without end.
  const int fd = platform_open_regular(path, &why, &size);
  if (fd < 0) {
    put_err(err, err_size, "cannot open '%s'", path);
    return nullptr;
  }
  // Tested before the size is narrowed to size_t and used for the allocation, which bounds both
  // the memory and the read loop.
  if (size > kMaxShaderFile) {
    ::close(fd);
    put_err(err, err_size, "'%s' too large", path);
    return nullptr;
  }
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
  if (!text) {
    ::close(fd);
    put_err(err, err_size, "out of memory");
    return nullptr;
  }
  // The file may change while it is read: never more than its size at open.
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, text + got, static_cast<size_t>(size) - got);
    if (n < 0 && errno == EINTR) continue;
    // A file that became shorter ends here with 0 bytes read, and the NUL is then placed after
    // what did arrive.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text[got] = '\0';
  return text;
}

char* postfx_resolve_file_shader(const char* argument, void* context, char* err, size_t err_size) {
  // The prefix is tested before any path is built, so a preset file can mix built-in shaders with
  // its own files.
  if (argument && std::strncmp(argument, "builtin:", 8) == 0)
    return postfx_resolve_builtin_shader(argument, context, err, err_size);
  const char* dir = static_cast<const char*>(context);
  if (!argument) argument = "";
  // Absolute paths are used as they are. An empty directory means the preset path had no folder
  // part, so the shader is looked up as given, relative to the working directory.
  if (argument[0] == '/' || !dir || !dir[0]) return postfx_read_text_file(argument, err, err_size);
  const std::string path = std::string(dir) + "/" + argument;
  return postfx_read_text_file(path.c_str(), err, err_size);
}

int postfx_load_preset_file(const char* path, PostfxPreset* out, char* err, size_t err_size) {
  if (!out) return 0;
  char* text = postfx_read_text_file(path, err, err_size);
  if (!text) {
    // The reader failed before the parser could zero the preset, so it is done here;
    // postfx_preset_clear then works on it after this failure too.
    std::memset(out, 0, sizeof *out);
    return 0;
  }
  // path cannot be null at this point, because postfx_read_text_file fails on a null path.
  std::string dir(path);
  const size_t cut = dir.find_last_of("/\\");
  dir = cut == std::string::npos ? std::string() : dir.substr(0, cut);
  // dir is the resolver's context and must outlive the call. The resolver takes it back as a const
  // char*, so the const_cast leads to no write.
  const int ok = postfx_parse_preset(text, path, postfx_resolve_file_shader, const_cast<char*>(dir.c_str()), out,
                                     err, err_size);
  std::free(text);
  return ok;
}

int postfx_load_builtin_preset(const char* name, PostfxPreset* out, char* err, size_t err_size) {
  if (!out) return 0;
  for (const PostfxBuiltinPreset& b : kPostfxBuiltinPresets)
    if (name && std::strcmp(b.name, name) == 0)
      return postfx_parse_preset(b.text, b.name, postfx_resolve_builtin_shader, nullptr, out, err, err_size);
  std::memset(out, 0, sizeof *out);
  put_err(err, err_size, "unknown preset '%s'", name ? name : "");
  return 0;
}

// Sets the uniform in each pass that declares it and returns how many were changed, 0 when the
// name is unknown. Components beyond count keep their old numbers, and with null values only the
// count changes.
int postfx_set_uniform(PostfxPreset* preset, const char* name, int count, const float* values) {
  if (!preset || !name) return 0;
  int changed = 0;
  const int n = count > 4 ? 4 : count;
  for (int i = 0; i < preset->pass_count && i < kPostfxMaxPasses; ++i) {
    PostfxPass& pass = preset->passes[i];
    for (int u = 0; u < pass.uniform_count && u < kPostfxMaxUniforms; ++u) {
      PostfxUniform& un = pass.uniforms[u];
      if (std::strcmp(un.name, name) != 0) continue;
      un.value_count = n;
      for (int k = 0; k < n && values; ++k) un.values[k] = values[k];
      ++changed;
    }
  }
  return changed;
}
