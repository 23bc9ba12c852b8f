// The desktop's open-file chooser: first the XDG desktop portal
// (org.freedesktop.portal.FileChooser on the session bus), then the
// zenity or kdialog program when no portal answers. The programs run from
// an argument vector, never through a shell; the title and filters reach
// them and the portal as plain argument values.
#pragma once
#include <string>
#include <vector>

enum class FileChooserAnswer {
  kChosen,       // a file was picked: its path is set
  kCancelled,    // the player closed the chooser without a file
  kUnavailable,  // nothing could show a chooser here
};

struct FileChooserFilter {
  std::string name;                   // "PS1 Disc Images (*.cue;*.bin)"
  std::vector<std::string> patterns;  // "*.cue", "*.bin"; "*" for every file
};

struct FileChooserRequest {
  std::string title;
  std::vector<FileChooserFilter> filters;
};

// A filter list of description/pattern pairs, each ending in a NUL and the
// list in a second NUL (patterns separated by ';'); "*.*" becomes "*".
std::vector<FileChooserFilter> file_chooser_filters(const char* list);

// True when this process shows no dialog window that waits for a person:
// TARNWHEEL_NO_DIALOGS set, non-empty and not beginning with "0" (scripted
// runs and the test programs set it). Message boxes then count as not
// shown, and no chooser is available.
bool platform_dialogs_off();

// Asks the portal, then zenity, then kdialog; the first that can show a
// chooser gives the answer. The programs are tried only with a display
// (DISPLAY or WAYLAND_DISPLAY set). Unavailable while dialogs are off.
FileChooserAnswer file_chooser_open(const FileChooserRequest& request, std::string* path);

// The portal alone, on the session bus (DBUS_SESSION_BUS_ADDRESS, else the
// socket $XDG_RUNTIME_DIR/bus). Unavailable when there is no bus or no
// portal on it, or it cannot open a chooser.
FileChooserAnswer file_chooser_portal(const FileChooserRequest& request, std::string* path);
// One chooser program ("zenity" or "kdialog"), looked up on PATH.
// Unavailable when it is missing or fails to run; exit 1 is a cancel.
FileChooserAnswer file_chooser_program(const std::string& program, const FileChooserRequest& request,
                                       std::string* path);

// The local path of a "file://" URI (host empty or "localhost", %XX
// decoded); empty for any other URI or a path that is not absolute.
std::string file_chooser_uri_path(const std::string& uri);
