#pragma once
// The resident tray application: start-up in a fixed order, the event loop, and the helpers that
// start-up uses. Everything here runs on the main thread.
#include <string>

#include "core/single_instance.h"

namespace quillora {

// Runs start-up and the event loop; returns the loop's exit status when the application quits.
// launch is what this start asks of an instance that already runs (reopen: show itself); as
// the instance it also does it, once started (settings: opens the settings window).
int run_menu_bar_app(int argc, char** argv, InstanceRequest launch = InstanceRequest::reopen);

// How long start-up waits before it looks for a tray host.
inline constexpr double NO_TRAY_GRACE_SEC = 3.0;
// The notification text when no tray host shows the icon: how to start a dictation (keys that
// work: the hotkey, or the shortcut the desktop keeps for us; else a key to bind to the toggle
// command) and the settings.
std::string no_tray_message(const std::string& keys, bool keys_work);
// The notification text of a launch while running, and the reopen behaviour itself (posts it).
std::string reopen_message(const std::string& disp);
void application_should_handle_reopen();
// The notification text when a stored file that could not be read (what: "settings", "history")
// has been kept aside under the name kept_as.
std::string damaged_file_message(const std::string& what, const std::string& kept_as);
// Deletes what atomic writes of an earlier run left half done (their writer is gone) in the data
// folder, recordings/ (and its failed/) and pending/; a live process's are left alone.
void remove_unfinished_writes();
// The microphone status (a MicrophoneStatus value); asks the system when it is undetermined.
int ensure_microphone_permission();
// "[startup] Microphone: ..." label of a status.
std::string microphone_status_label(int status);
// Modal alerts about missing permissions.
void show_permission_alert();
void show_microphone_alert();

}  // namespace quillora
