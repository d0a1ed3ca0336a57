/*
 * Starts the accessibility bus launcher and runs atspi.py through python3, turning each line it
 * prints, one JSON object per part, into a Part; the lookups then scan those parts in order.
 */
#include "accessibility.h"

#include <stdlib.h>

#include <sstream>

#include "util/json.h"

namespace quillora::e2e {

AccessibilityBus::AccessibilityBus() {
    // Set before the launcher starts and with overwrite on, so every app spawned while this object
    // lives inherits it.
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    launcher_ =
        Child(Subprocess::spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}));
}

AccessibilityBus::~AccessibilityBus() {
    unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
}

RunResult atspi(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", QUILLORA_ATSPI_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv);
}

std::vector<Part> window_parts(const std::string& title, int timeout_s) {
    RunResult r = atspi({"tree", title, std::to_string(timeout_s)});
    std::vector<Part> parts;
    // A non-zero exit, including a window that never showed, gives an empty list.
    if (r.exit_code != 0) return parts;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        Json j = Json::parse(line);
        Part p{j["role"], j["name"], j["description"], j["enabled"], j["showing"]};
        p.checked = j.value("checked", false);
        p.selected = j.value("selected", false);
        // Without exactly four extents the position and size stay zero.
        if (j.contains("extents") && j["extents"].size() == 4) {
            p.x = j["extents"][0];
            p.y = j["extents"][1];
            p.width = j["extents"][2];
            p.height = j["extents"][3];
        }
        parts.push_back(p);
    }
    return parts;
}

const Part* find(const std::vector<Part>& parts, const std::string& role, const std::string& name,
                 int index) {
    for (const Part& p : parts)
        if (p.role == role && p.name == name && index-- == 0) return &p;
    return nullptr;
}

const Part* described(const std::vector<Part>& parts, const std::string& description) {
    for (const Part& p : parts)
        if (p.description == description) return &p;
    return nullptr;
}

std::string texts_of(const std::vector<Part>& parts) {
    std::string all;
    for (const Part& p : parts) all += p.role + " '" + p.name + "' '" + p.description + "'\n";
    return all;
}

}  // namespace quillora::e2e
