#include "integration/login_item.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "util/log.h"
#include "util/one_shot_timer.h"

namespace quillora::login_item {
namespace {

const std::string DEV_RUN_LINE = "[login-item] dev run — not managing login items";

bool listed(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The previous name's item becomes ours in the state it had: one that starts is replaced by
// ours (kept when ours cannot be written, so the user's launch at login is not lost), one
// switched off is removed (no item is off). Updates names to what is there afterwards.
void move_previous_item(const LoginItemResult& list, std::vector<std::string>& names) {
    const std::string old(_PREVIOUS_ITEM_NAME);
    const bool on = listed(names, old);
    if (!on && !listed(list.off_names, old)) return;
    if (on && !listed(names, ITEM_NAME)) {
        LoginItemResult added = platform().add_login_item(std::string(ITEM_NAME), app_path());
        if (!added.ok) {
            log_line("[login-item] add failed: " + added.output);
            return;
        }
        names.emplace_back(ITEM_NAME);
    }
    LoginItemResult removed = platform().remove_login_item(old);
    if (!removed.ok) {
        log_line("[login-item] remove failed: " + removed.output);
        return;
    }
    std::erase(names, old);
    log_line("[login-item] moved item \"" + old + "\" to \"" + std::string(ITEM_NAME) + "\" (" +
             (on ? "on" : "off") + ")");
}

}  // namespace

std::filesystem::path app_path() {
    return (platform().executable_dir() / LAUNCHER_NAME).lexically_normal();
}

bool is_enabled() {
    LoginItemResult list = platform().list_login_items();
    return list.ok && listed(list.names, ITEM_NAME);
}

bool set_enabled(bool wanted) {
    // An item made from a build folder would start a program that is not installed.
    if (!platform().is_installed()) {
        log_line(DEV_RUN_LINE);
        return false;
    }
    if (wanted) {
        if (is_enabled()) return true;
        LoginItemResult added = platform().add_login_item(std::string(ITEM_NAME), app_path());
        if (!added.ok) log_line("[login-item] add failed: " + added.output);
        return added.ok;
    }
    // Removing an item that is not there succeeds, so a switch turned off after the user
    // removed the entry by hand still reports success.
    LoginItemResult removed = platform().remove_login_item(std::string(ITEM_NAME));
    if (!removed.ok) log_line("[login-item] remove failed: " + removed.output);
    return removed.ok;
}

void sync(bool wanted) {
    try {
        if (!platform().is_installed()) {
            log_line(DEV_RUN_LINE);
            return;
        }
        LoginItemResult list = platform().list_login_items();
        std::vector<std::string> names = list.ok ? list.names : std::vector<std::string>{};
        if (list.ok) move_previous_item(list, names);
        for (std::string_view old : _LEGACY_ITEM_NAMES) {
            if (old == ITEM_NAME || !listed(names, old)) continue;
            platform().remove_login_item(std::string(old));
            log_line("[login-item] removed legacy item \"" + std::string(old) + "\"");
        }
        if (listed(names, ITEM_NAME) != wanted) {
            set_enabled(wanted);
            log_line(wanted ? "[login-item] synced → on" : "[login-item] synced → off");
        }
    } catch (...) {
        log_line("[login-item] sync failed: " + describe_current_exception());
    }
}

void start_sync(bool wanted) {
    std::thread([wanted] {
        set_current_thread_name("login-item-sync");
        sync(wanted);
    }).detach();
}

}  // namespace quillora::login_item
