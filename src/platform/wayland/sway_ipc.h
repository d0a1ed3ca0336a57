#pragma once
// The focused window as sway's IPC names it: sway (and i3-compatible compositors of the same
// protocol) answers GET_TREE on the socket named by SWAYSOCK with the whole layout tree, in which
// the focused window is marked. Its app_id (or, for an XWayland window, its X class) chooses the
// paste chord.
#include <optional>
#include <string>

#include "platform/platform.h"
#include "util/json.h"

namespace quillora::wayland {

// The focused window of a GET_TREE answer, or nothing when no window has the focus (a workspace
// is focused, or the tree is not one).
std::optional<TargetApp> focused_window_in_tree(const Json& tree);

// The sway IPC socket: SWAYSOCK, else a sway-ipc.*.sock in XDG_RUNTIME_DIR that answers.
// Empty when there is none (not a sway session).
std::string sway_socket_path();

// Asks sway for the focused window; nothing when sway does not answer (logged once).
std::optional<TargetApp> sway_focused_window(const std::string& socket_path);

}  // namespace quillora::wayland
