// GL entry points of the renderer, loaded through the SDL adapter once a
// context is current. Every entry is a pointer in the one table `gl`; the
// required ones must all load for the pipeline to start, the optional ones
// stay null when the driver lacks them and every user checks.
#pragma once
#include <GL/glcorearb.h>

// The shader, program, buffer, framebuffer and blending entries the
// pipeline cannot start without, in the order they are looked up.
#define TW_GL_REQUIRED(X)                                                                        \
  X(PFNGLCREATESHADERPROC, glCreateShader)                                                       \
  X(PFNGLSHADERSOURCEPROC, glShaderSource)                                                       \
  X(PFNGLCOMPILESHADERPROC, glCompileShader)                                                     \
  X(PFNGLGETSHADERIVPROC, glGetShaderiv)                                                         \
  X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                                               \
  X(PFNGLDELETESHADERPROC, glDeleteShader)                                                       \
  X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                                                     \
  X(PFNGLATTACHSHADERPROC, glAttachShader)                                                       \
  X(PFNGLLINKPROGRAMPROC, glLinkProgram)                                                         \
  X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                                                       \
  X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                                             \
  X(PFNGLUSEPROGRAMPROC, glUseProgram)                                                           \
  X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)                                           \
  X(PFNGLUNIFORM1IPROC, glUniform1i)                                                             \
  X(PFNGLUNIFORM1FPROC, glUniform1f)                                                             \
  X(PFNGLUNIFORM2IPROC, glUniform2i)                                                             \
  X(PFNGLUNIFORM4IPROC, glUniform4i)                                                             \
  X(PFNGLUNIFORM2FPROC, glUniform2f)                                                             \
  X(PFNGLUNIFORM4FPROC, glUniform4f)                                                             \
  X(PFNGLUNIFORM3FPROC, glUniform3f)                                                             \
  X(PFNGLUNIFORM4FVPROC, glUniform4fv)                                                           \
  X(PFNGLBLENDCOLORPROC, glBlendColor)                                                           \
  X(PFNGLBLENDFUNCSEPARATEPROC, glBlendFuncSeparate)                                             \
  X(PFNGLBLENDEQUATIONSEPARATEPROC, glBlendEquationSeparate)                                     \
  X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                                                 \
  X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                                                 \
  X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                                                     \
  X(PFNGLGENBUFFERSPROC, glGenBuffers)                                                           \
  X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                                                     \
  X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)                                           \
  X(PFNGLBINDBUFFERPROC, glBindBuffer)                                                           \
  X(PFNGLBUFFERDATAPROC, glBufferData)                                                           \
  X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)                                         \
  X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)                                 \
  X(PFNGLBINDFRAGDATALOCATIONINDEXEDPROC, glBindFragDataLocationIndexed)                         \
  X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                                                 \
  X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                                                 \
  X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)                                           \
  X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)                                       \
  X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)                                   \
  X(PFNGLBLITFRAMEBUFFERPROC, glBlitFramebuffer)                                                 \
  X(PFNGLGENRENDERBUFFERSPROC, glGenRenderbuffers)                                               \
  X(PFNGLDELETERENDERBUFFERSPROC, glDeleteRenderbuffers)                                         \
  X(PFNGLBINDRENDERBUFFERPROC, glBindRenderbuffer)                                               \
  X(PFNGLRENDERBUFFERSTORAGEPROC, glRenderbufferStorage)                                         \
  X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, glFramebufferRenderbuffer)

// GL 1.x entries. A Windows driver exports them from its import library;
// here they come through the same lookup and are required as well.
#define TW_GL_BASE(X)                                                                            \
  X(PFNGLGETSTRINGPROC, glGetString)                                                             \
  X(PFNGLGETINTEGERVPROC, glGetIntegerv)                                                         \
  X(PFNGLGETERRORPROC, glGetError)                                                               \
  X(PFNGLENABLEPROC, glEnable)                                                                   \
  X(PFNGLDISABLEPROC, glDisable)                                                                 \
  X(PFNGLVIEWPORTPROC, glViewport)                                                               \
  X(PFNGLSCISSORPROC, glScissor)                                                                 \
  X(PFNGLCLEARPROC, glClear)                                                                     \
  X(PFNGLCLEARCOLORPROC, glClearColor)                                                           \
  X(PFNGLCLEARSTENCILPROC, glClearStencil)                                                       \
  X(PFNGLCLEARDEPTHPROC, glClearDepth)                                                           \
  X(PFNGLCOLORMASKPROC, glColorMask)                                                             \
  X(PFNGLDEPTHMASKPROC, glDepthMask)                                                             \
  X(PFNGLDEPTHFUNCPROC, glDepthFunc)                                                             \
  X(PFNGLSTENCILFUNCPROC, glStencilFunc)                                                         \
  X(PFNGLSTENCILOPPROC, glStencilOp)                                                             \
  X(PFNGLSTENCILMASKPROC, glStencilMask)                                                         \
  X(PFNGLGENTEXTURESPROC, glGenTextures)                                                         \
  X(PFNGLDELETETEXTURESPROC, glDeleteTextures)                                                   \
  X(PFNGLBINDTEXTUREPROC, glBindTexture)                                                         \
  X(PFNGLTEXPARAMETERIPROC, glTexParameteri)                                                     \
  X(PFNGLTEXIMAGE2DPROC, glTexImage2D)                                                           \
  X(PFNGLTEXSUBIMAGE2DPROC, glTexSubImage2D)                                                     \
  X(PFNGLPIXELSTOREIPROC, glPixelStorei)                                                         \
  X(PFNGLREADPIXELSPROC, glReadPixels)                                                           \
  X(PFNGLDRAWARRAYSPROC, glDrawArrays)                                                           \
  X(PFNGLLINEWIDTHPROC, glLineWidth)                                                             \
  X(PFNGLFINISHPROC, glFinish)                                                                   \
  X(PFNGLFLUSHPROC, glFlush)

// Entries whose absence does not fail the load: if glQueryCounter is not found, its field is null
// and gl_load_entries can still return null for success. Each entry is looked up on its own, so
// finding glMapBuffer says nothing about glUnmapBuffer, and code that needs a pair has to test
// both. Moving a line to TW_GL_REQUIRED makes its absence count as a failure. The list holds no
// separators, because the macro passed as X supplies them. Each line but the last needs its
// trailing backslash, or the list would be cut short.
#define TW_GL_OPTIONAL(X)                                                                        \
  X(PFNGLGENQUERIESPROC, glGenQueries)                                                           \
  X(PFNGLDELETEQUERIESPROC, glDeleteQueries)                                                     \
  X(PFNGLBEGINQUERYPROC, glBeginQuery)                                                           \
  X(PFNGLENDQUERYPROC, glEndQuery)                                                               \
  X(PFNGLGETQUERYOBJECTUI64VPROC, glGetQueryObjectui64v)                                         \
  X(PFNGLGETQUERYOBJECTIVPROC, glGetQueryObjectiv)                                               \
  X(PFNGLQUERYCOUNTERPROC, glQueryCounter)                                                       \
  X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                                                     \
  X(PFNGLMAPBUFFERPROC, glMapBuffer)                                                             \
  X(PFNGLUNMAPBUFFERPROC, glUnmapBuffer)                                                         \
  X(PFNGLFENCESYNCPROC, glFenceSync)                                                             \
  X(PFNGLWAITSYNCPROC, glWaitSync)                                                               \
  X(PFNGLDELETESYNCPROC, glDeleteSync)                                                           \
  X(PFNGLISENABLEDPROC, glIsEnabled)                                                             \
  X(PFNGLGETTEXLEVELPARAMETERIVPROC, glGetTexLevelParameteriv)                                   \
  X(PFNGLREADBUFFERPROC, glReadBuffer)                                                           \
  X(PFNGLGETTEXPARAMETERIVPROC, glGetTexParameteriv)

// One function pointer per listed entry, named exactly like the GL function, so a call reads
// gl.glEnable(...). The struct has to stay a plain set of pointers: gl_clear_entries wipes it with
// memset, which would corrupt a member that has a constructor or owns memory, and would also erase
// other state kept here. A field can be called only after gl_load_entries has filled it, since
// before that, and again after a clear, it is null. On Windows, entry points can differ between
// contexts, so a new context calls for a new load.
struct GlApi {
// Turns a list line into a member: X(PFNGLENABLEPROC, glEnable) becomes "PFNGLENABLEPROC
// glEnable;". The loader builds its lookup string from the same name, so the spelling here must be
// the driver's own. The type must be the one that belongs to that function, because the loader
// casts whatever address it gets to it and the compiler cannot notice a wrong pairing. The macro
// is undefined again after the lists, which keeps the helper name out of the files that include
// this header.
#define TW_GL_FIELD(type, name) type name;
  // All three lists have to be expanded here, because gl_load_entries assigns to a field for each
  // of their lines and would not compile without it. A name may stand in only one list, as a
  // second one would declare the same member twice. Field order does not affect loading, which
  // goes by name. The loader walks the required list before the base list, so with both
  // glLinkProgram and glClear missing it reports glLinkProgram.
  TW_GL_REQUIRED(TW_GL_FIELD)
  TW_GL_BASE(TW_GL_FIELD)
  TW_GL_OPTIONAL(TW_GL_FIELD)
#undef TW_GL_FIELD
};

// Defined in gl_api.cpp with an empty initializer, so the entries start out null. It is one table
// for the whole process, not one per thread or context: a load or a clear changes what every file
// calls through. Neither takes a lock, so both belong at a time when no other thread is making GL
// calls through the table. A local variable or parameter named gl would hide it.
extern GlApi gl;

// Looks every entry up with `lookup` (null entries stay null). Returns the
// name of the first required or base entry that is missing, or null when
// all of them loaded.
const char* gl_load_entries(void* (*lookup)(const char* name));
// Forgets every entry.
void gl_clear_entries(void);
