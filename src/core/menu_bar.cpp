#include "core/menu_bar.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

#include "core/app.h"
#include "core/voice_pipeline.h"
#include "core/watchdog.h"
#include "engine/transcription.h"
#include "integration/updater.h"
#include "platform/platform.h"
#include "settings/settings_window.h"
#include "storage/config.h"
#include "storage/history.h"
#include "util/log.h"
#include "util/main_queue.h"

namespace quillora {
namespace {

// The microphone glyph in a 20 x 20 box: capsule, cradle and stand.
void draw_mic_glyph(QPainter& p, const QColor& colour) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(7, 2, 6, 10), 3, 3);
    QPen pen(colour, 1.6, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    QPainterPath cradle;
    cradle.moveTo(4.5, 9);
    cradle.cubicTo(4.5, 17, 15.5, 17, 15.5, 9);
    p.drawPath(cradle);
    p.drawLine(QPointF(10, 15.2), QPointF(10, 18));
    p.drawLine(QPointF(7, 18), QPointF(13, 18));
}

QColor label_colour() {
    return QApplication::palette().color(QPalette::WindowText);
}

std::string display_text(const Config& config, const std::string& fallback) {
    Json disp = config.get({"hotkey", "display"}, fallback);
    return disp.is_string() ? disp.get<std::string>() : fallback;
}

void call_guarded(const char* what, const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        log_line(std::string("[menu] ") + what + " failed: " + describe_current_exception());
    }
}

}  // namespace

MenuBarController::MenuBarController(VoicePipeline& pipeline_, Config& config)
    : pipeline(pipeline_), config_(config) {
    _idle_image = make_idle_icon();
    status_item.setIcon(_idle_image);

    _status_row = menu_.addAction("Status: Idle");
    _status_row->setEnabled(false);
    menu_.addSeparator();
    connect(menu_.addAction("Start / Stop Recording"), &QAction::triggered, this,
            [this] { call_guarded("toggleRecording", [this] { toggleRecording(); }); });
    QAction* settings = menu_.addAction("Settings…");
    settings->setShortcut(QKeySequence("Ctrl+,"));
    connect(settings, &QAction::triggered, this, [this] { openSettings(); });
    connect(menu_.addAction("Acknowledgments"), &QAction::triggered, this,
            [this] { call_guarded("openAcknowledgments", [this] { openAcknowledgments(); }); });
    // Hidden until the update check reports a newer version (show_update_available).
    _update_item = menu_.addAction("Update available…");
    _update_item->setVisible(false);
    connect(_update_item, &QAction::triggered, this,
            [this] { call_guarded("downloadUpdate", [this] { downloadUpdate(); }); });
    menu_.addSeparator();
    _hotkey_hint = menu_.addAction("");
    _hotkey_hint->setEnabled(false);
    menu_.addSeparator();
    QAction* quit = menu_.addAction("Quit Quillora");
    quit->setShortcut(QKeySequence("Ctrl+Q"));
    connect(quit, &QAction::triggered, this, [this] { quitApp(); });
    status_item.setContextMenu(&menu_);
    _refresh_hotkey_labels();
    status_item.show();

    if (!platform().install_key_monitor([this](const KeyStroke& key) { _on_key(key); }))
        log_line("[hotkey] the global key monitor could not be installed; use the menu");

    pipeline.set_on_state_change([this](const std::string& state) { set_state(state); });
    config_.add_listener([this](Config&) { post_to_main([this] { _refresh_hotkey_labels(); }); });
}

void MenuBarController::_refresh_hotkey_labels() {
    std::string disp = display_text(config_, "⌃⇧S");
    status_item.setToolTip(QString::fromStdString("Quillora — " + disp + " to toggle"));
    _hotkey_hint->setText(QString::fromStdString("Hotkey: " + disp + "    Esc: stop & paste"));
}

int MenuBarController::hotkey_keycode_from_config(const Config& config) {
    Json code = config.get({"hotkey", "keycode"}, KEYCODE_S);
    if (code.is_number_integer()) return code.get<int>();
    if (code.is_number_float()) {
        double v = code.get<double>();
        if (v == static_cast<double>(static_cast<long long>(v))) return static_cast<int>(v);
    }
    return KEYCODE_S;
}

uint32_t MenuBarController::hotkey_flags_from_config(const Config& config) {
    Json names = config.get({"hotkey", "modifiers"}, Json::array({"control", "shift"}));
    uint32_t flags = 0;
    if (names.is_array())
        for (const auto& n : names)
            if (n.is_string()) flags |= modifier_flag_for_name(n.get<std::string>().c_str());
    // A hotkey without modifiers is impossible: it would fire on every press of the key.
    return flags ? flags : HOTKEY_FLAGS_DEFAULT;
}

void MenuBarController::_on_key(const KeyStroke& key) {
    try {
        const uint32_t flags = key.flags & MODIFIER_MASK;
        if (key.keycode == KEYCODE_COMMA && flags == SETTINGS_FLAGS) {
            log_line("[hotkey] ⌃⇧, → open Settings");
            openSettings();
            return;
        }
        if (key.keycode == hotkey_keycode_from_config(config_) &&
            flags == hotkey_flags_from_config(config_)) {
            log_line("[hotkey] " + display_text(config_, "?"));
            _toggle();
            return;
        }
        if (key.keycode == KEYCODE_ESC && pipeline.is_recording()) {
            log_line("[hotkey] Esc");
            pipeline.stop_and_transcribe();
        }
    } catch (...) {
        log_line("[hotkey] handler error: " + describe_current_exception());
    }
}

void MenuBarController::_toggle() {
    if (pipeline.is_recording())
        pipeline.stop_and_transcribe();
    else
        pipeline.start();
}

void MenuBarController::toggle_from_command() {
    log_line("[hotkey] toggle command");
    _toggle();
}

void MenuBarController::toggleRecording(QObject*) {
    _toggle();
}

MenuBarController::~MenuBarController() = default;

TranscriptionService* MenuBarController::_dictation_service() {
    auto* bound = dynamic_cast<TranscriberFor<TranscriptionService>*>(&pipeline.transcriber());
    return bound ? &bound->service() : nullptr;
}

void MenuBarController::openSettings(QObject*) {
    log_line("[menu] openSettings clicked");
    try {
        if (!settings_window)
            settings_window = std::make_unique<settings::SettingsWindow>(
                config_, get_history(), [this] { return _dictation_service(); });
        settings_window->show();
        log_line("[menu] settings window shown");
    } catch (...) {
        // No half-built window survives: the next request builds it again.
        log_line("[menu] openSettings FAILED: " + describe_current_exception());
    }
}

void MenuBarController::openAcknowledgments(QObject*) {
    std::filesystem::path path = platform().resource_dir() / "THIRD_PARTY_LICENSES.txt";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        log_line("[acknowledgments] file missing: " + path.string());
        return;
    }
    platform().open_text_file(path);
}

void MenuBarController::downloadUpdate(QObject*) {
    if (!_update_info) return;  // nothing reported yet
    Json url = _update_info->value("url", Json(""));
    updater::open_download(url.is_string() ? url.get<std::string>() : "");
}

void MenuBarController::show_update_available(const Json& offer) {
    _update_info = offer;  // a later offer replaces an earlier one
    auto text = [&](const char* key) {
        Json value = offer.value(key, Json(""));
        return value.is_string() ? value.get<std::string>() : std::string();
    };
    const std::string ver = text("version");
    _update_item->setText(QString::fromStdString("Update to " + ver + " — download…"));
    _update_item->setVisible(true);
    std::string body = "Quillora " + ver + " is available. " + text("notes");
    body.erase(0, body.find_first_not_of(" \t\r\n"));
    body.erase(body.find_last_not_of(" \t\r\n") + 1);
    platform().post_notification("Quillora update", body);
}

void MenuBarController::quitApp(QObject*) {
    try {
        config_.save_now();
    } catch (...) {
        log_line("[quit] config flush failed: " + describe_current_exception());
    }
    stop_heartbeat();
    QCoreApplication::quit();
}

void MenuBarController::set_state(const std::string& state) {
    recording_icon_shown_ = state != "idle";
    status_item.setIcon(recording_icon_shown_
                            ? QIcon(QPixmap::fromImage(make_recording_image(label_colour())))
                            : _idle_image);
    std::string title = state == "idle"           ? "Status: Idle"
                        : state == "recording"    ? "Status: Recording…"
                        : state == "transcribing" ? "Status: Transcribing…"
                                                  : "Status: " + state;
    _status_row->setText(QString::fromStdString(title));
}

QIcon MenuBarController::make_idle_icon() {
    QPixmap pix(STATUS_ICON_SIZE, STATUS_ICON_SIZE);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    draw_mic_glyph(p, label_colour());
    p.end();
    QIcon icon(pix);
    icon.setIsMask(true);  // drawn in the tray's own colours where the host supports it
    return icon;
}

QImage MenuBarController::make_recording_image(const QColor& colour) {
    const int size = STATUS_ICON_SIZE;
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    draw_mic_glyph(p, Qt::black);
    // Tint the glyph to the label colour, keeping its shape.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(img.rect(), colour);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // The red dot in the bottom-right corner, one pixel in from the edges.
    const int d = std::max(3, size / 4);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgbF(1.0f, 0.18f, 0.18f, 1.0f));
    p.drawEllipse(QRectF(size - d - 1, size - 1 - d, d, d));
    p.end();
    return img;
}

}  // namespace quillora
