#pragma once
// Whether this session shows tray icons at all: plain GNOME, and compositors without a bar,
// have no tray host, and the app must then be reached another way.

namespace quillora {

// Main thread, with the application object. True when an XEmbed tray or a StatusNotifierItem
// host is there now.
bool tray_host_available();

}  // namespace quillora
