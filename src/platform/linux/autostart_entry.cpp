/*
 * Decides whether a session would skip an XDG autostart entry. It first collects the keys of the
 * [Desktop Entry] group from the text, line by line. It then checks the disable switches before
 * the desktop lists, so a hidden or disabled entry is off whatever OnlyShowIn says.
 */
#include "platform/linux/autostart_entry.h"

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "util/text.h"

namespace quillora {

bool autostart_entry_off(const std::string& entry, const std::string& current_desktop) {
    // The keys of the [Desktop Entry] group; the first of a repeated key counts.
    std::map<std::string, std::string> keys;
    std::istringstream lines(entry);
    std::string line;
    // Lines before any group header are outside the main group, so their keys are ignored.
    bool in_main_group = false;
    while (std::getline(lines, line)) {
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other header, such as "[Desktop Action new]", stops collection until "[Desktop
            // Entry]" appears again.
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        size_t equals = line.find('=');
        // emplace leaves an existing key alone, which is what makes the first of a repeated key
        // win. Lines without "=" are dropped.
        if (in_main_group && equals != std::string::npos)
            keys.emplace(trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
    }
    auto value = [&](const char* key) {
        auto found = keys.find(key);
        return found == keys.end() ? std::optional<std::string>() : found->second;
    };
    // Values are compared exactly after trimming, so "True" or "yes" counts as neither true nor
    // false.
    auto is_true = [](const std::optional<std::string>& v) { return v == "true" || v == "1"; };
    auto is_false = [](const std::optional<std::string>& v) { return v == "false" || v == "0"; };
    // Hidden is the standard switch; GNOME's and MATE's startup tools write their own key.
    if (is_true(value("Hidden")) || is_false(value("X-GNOME-Autostart-enabled")) ||
        is_false(value("X-MATE-Autostart-enabled")))
        return true;
    // Both lists are ";"-separated; XDG_CURRENT_DESKTOP is a ":"-separated list of names.
    auto split = [](const std::string& text, char separator) {
        std::vector<std::string> words;
        std::stringstream stream(text);
        for (std::string word; std::getline(stream, word, separator);)
            if (!trim(word).empty()) words.push_back(trim(word));
        return words;
    };
    const std::vector<std::string> desktops = split(current_desktop, ':');
    auto names_current = [&](const std::string& list) {
        for (const std::string& name : split(list, ';'))
            if (std::find(desktops.begin(), desktops.end(), name) != desktops.end()) return true;
        return false;
    };
    // Example: OnlyShowIn=GNOME; with XDG_CURRENT_DESKTOP "ubuntu:GNOME" names a current desktop,
    // so the entry stays on. An empty OnlyShowIn names none, so the entry is off.
    if (auto only = value("OnlyShowIn"); only && !names_current(*only)) return true;
    if (auto not_in = value("NotShowIn"); not_in && names_current(*not_in)) return true;
    return false;
}

}  // namespace quillora
