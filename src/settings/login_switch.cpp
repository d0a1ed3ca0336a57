#include "settings/login_switch.h"

#include "util/log.h"

namespace quillora::settings {

// PLACEHOLDER until the login item unit exists: writes nothing and says so, so that the switch
// never pretends to have changed the autostart entry.
void set_login_item_enabled(bool wanted) {
    log_line(std::string("[login-item] launch at login ") + (wanted ? "on" : "off") +
             " is stored, but this build has no login item yet: nothing written");
}

}  // namespace quillora::settings
