/*
 * Builds the read-only About tab of the settings window: the version and hardware line, then the
 * microphone and accessibility permission states. Both states are asked of the platform once,
 * while the tab is built; a query that throws is logged and leaves its default.
 */
#include <QWidget>

#include "engine/version.h"
#include "engine/whisper_catalog.h"
#include "platform/platform.h"
#include "platform/platform_texts.h"
#include "settings/tabs.h"
#include "settings/widget_kit.h"
#include "util/log.h"

namespace quillora::settings {
namespace {

// Unknown codes show as their number, so the -1 left by a failed query reads "Microphone: -1".
// Only "Denied" goes through platform_text.
std::string microphone_text(int status) {
    switch (status) {
        case MIC_NOT_DETERMINED:
            return "Not determined";
        case MIC_RESTRICTED:
            return "Restricted";
        case MIC_DENIED:
            return platform_text("Denied");
        case MIC_AUTHORIZED:
            return "Granted";
        default:
            return std::to_string(status);
    }
}

}  // namespace

// Read-only, computed once when the window is built: a permission that changes later shows here
// after the next start.
QWidget* _about_tab(TabContext&) {
    // Stays -1 when the query throws, and microphone_text then prints it as a number.
    int mic = -1;
    try {
        mic = platform().microphone_status();
    } catch (...) {
        log_line("[settings] microphone status query failed: " + describe_current_exception());
    }
    bool trusted = false;
    try {
        // false asks for the state only and shows no prompt; if this throws, the line reads "Not
        // granted".
        trusted = platform().accessibility_trusted(false);
    } catch (...) {
        log_line("[settings] accessibility query failed: " + describe_current_exception());
    }
    QWidget* stack = _vstack({
        _label(std::string("Quillora ") + APP_VERSION, bold_style()),
        _label("On-device transcription via OpenAI Whisper. Hardware: " + chip_brand() + ".",
               colour_style(secondary_label_colour())),
        _label(QString()),
        _label(QString("Permissions"), bold_style()),
        _label("Microphone: " + microphone_text(mic)),
        _label(platform_text("Accessibility / Input Monitoring") + ": " +
               (trusted ? "Granted" : "Not granted")),
    });
    return make_tab_container(stack);
}

}  // namespace quillora::settings
