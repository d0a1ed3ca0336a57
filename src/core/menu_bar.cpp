#include "core/menu_bar.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPointer>
#include <QScreen>

#include "core/app.h"
#include "core/voice_pipeline.h"
#include "core/watchdog.h"
#include "engine/transcription.h"
#include "engine/whisper_catalog.h"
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

constexpr int PANEL_PROBES = 20;
constexpr int PANEL_PROBE_INTERVAL_MS = 250;

// The microphone's shape in a 20 x 20 image (only its alpha counts): the icon theme's symbolic
// microphone where the theme has one (the toolkit's default theme, hicolor, has none, so
// Adwaita is tried after it), else our own drawing.
QImage mic_shape() {
    static const QImage shape = [] {
        const int size = MenuBarController::STATUS_ICON_SIZE;
        const QString name = "audio-input-microphone-symbolic";
        QPixmap themed = QIcon::fromTheme(name).pixmap(size, size);
        if (themed.isNull() && QIcon::themeName() != "Adwaita") {
            const QString theme = QIcon::themeName();
            QIcon::setThemeName("Adwaita");
            themed = QIcon::fromTheme(name).pixmap(size, size);
            QIcon::setThemeName(theme);  // the process keeps its own theme
        }
        QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        if (!themed.isNull()) {
            const QSize drawn = themed.size().scaled(size, size, Qt::KeepAspectRatio);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawPixmap(
                QRect(QPoint((size - drawn.width()) / 2, (size - drawn.height()) / 2), drawn),
                themed);
        } else {
            draw_mic_glyph(p, Qt::black);
        }
        return img;
    }();
    return shape;
}

// The shape filled with colour. Symbolic icons are meant to be recoloured (Qt leaves them in
// the theme's dark grey), so the themed one is tinted like our own.
QImage tinted_mic(const QColor& colour) {
    QImage img = mic_shape();
    QPainter p(&img);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(img.rect(), colour);
    return img;
}

// The panel's colour around the tray icon, read from the screen: the ring of pixels along the
// icon's edges, which the glyph never covers. Nothing while the icon has no place on screen
// yet, or where the screen cannot be read (a host that draws the icon itself, Wayland).
std::optional<QColor> panel_colour_around(const QRect& icon) {
    if (icon.width() < 4 || icon.height() < 4) return std::nullopt;
    QScreen* screen = QGuiApplication::screenAt(icon.center());
    if (!screen) return std::nullopt;
    const QRect local = icon.translated(-screen->geometry().topLeft());
    const QImage pixels = screen->grabWindow(0, local.x(), local.y(), local.width(), local.height())
                              .toImage()
                              .convertToFormat(QImage::Format_RGB32);
    if (pixels.isNull() || pixels.width() < 4 || pixels.height() < 4) return std::nullopt;
    long long r = 0, g = 0, b = 0, count = 0;
    auto add = [&](int x, int y) {
        const QRgb c = pixels.pixel(x, y);
        r += qRed(c), g += qGreen(c), b += qBlue(c), ++count;
    };
    for (int x = 0; x < pixels.width(); ++x) add(x, 0), add(x, pixels.height() - 1);
    for (int y = 1; y + 1 < pixels.height(); ++y) add(0, y), add(pixels.width() - 1, y);
    return QColor(int(r / count), int(g / count), int(b / count));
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
    : pipeline(pipeline_), config_(config), glyph_colour_(label_colour()) {
    _idle_image = make_idle_icon(glyph_colour_);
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
    panel_probes_left_ = PANEL_PROBES;
    panel_probe_.setInterval(PANEL_PROBE_INTERVAL_MS);
    connect(&panel_probe_, &QTimer::timeout, this, [this] { _probe_panel(); });
    panel_probe_.start();

    if (!platform().install_key_monitor([this](const KeyStroke& key) { _on_key(key); }))
        log_line("[hotkey] the global key monitor could not be installed; use the menu");
    // Where no program may watch the keyboard, the desktop may bind a shortcut for us.
    bound_hotkey_ = {hotkey_keycode_from_config(config_), hotkey_flags_from_config(config_)};
    if (platform().supports(Capability::desktop_shortcut)) {
        QPointer<MenuBarController> guard(this);
        platform().start_desktop_shortcut(
            bound_hotkey_,
            [guard] {
                if (guard)
                    call_guarded("desktop shortcut", [&] { guard->desktop_shortcut_activated(); });
            },
            [guard] {
                if (guard)
                    call_guarded("desktop shortcut",
                                 [&] { guard->desktop_shortcut_deactivated(); });
            },
            nullptr);
    }

    pipeline.set_on_state_change([this](const std::string& state) { set_state(state); });
    config_.add_listener([this](Config&) {
        post_to_main([this] {
            _refresh_hotkey_labels();
            call_guarded("desktop shortcut", [this] { _follow_hotkey_change(); });
        });
    });
    // A first dictation may have to wait minutes for its model to arrive: say so, in the tray.
    if (TranscriptionService* service = _dictation_service())
        service->set_download_observer(
            [guard = QPointer<MenuBarController>(this)](const ModelDownloadReport& report) {
                post_to_main([guard, report] {
                    if (guard)
                        call_guarded("model download", [&] { guard->show_model_download(report); });
                });
            });
}

void MenuBarController::_refresh_hotkey_labels() {
    std::string disp = display_text(config_, "⌃⇧S");
    status_item.setToolTip(QString::fromStdString(download_tooltip_.value_or(
        file_work_tooltip_.value_or("Quillora — " + disp + " to toggle"))));
    _hotkey_hint->setText(QString::fromStdString("Hotkey: " + disp + "    Esc: stop & paste"));
}

int MenuBarController::hotkey_keycode_from_config(const Config& config) {
    return configured_hotkey(config).keycode;
}

uint32_t MenuBarController::hotkey_flags_from_config(const Config& config) {
    return configured_hotkey(config).flags;
}

namespace {

std::chrono::milliseconds steady_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

// A stroke's time, or the steady clock's when its source gave none.
std::chrono::milliseconds stroke_time(const KeyStroke& key) {
    return key.time_ms ? std::chrono::milliseconds(key.time_ms) : steady_now();
}

}  // namespace

void MenuBarController::_on_key(const KeyStroke& key) {
    try {
        if (key.released) {
            // Letting go of any key of the held chord ends the hold: the chord is no longer
            // held, whichever part goes first (a desktop's shortcut signals say the same).
            if (hold_since_ &&
                ((key.keycode >= 0 && key.keycode == hotkey_keycode_from_config(config_)) ||
                 (key.modifier_key & hotkey_flags_from_config(config_))))
                _hotkey_up(stroke_time(key));
            return;
        }
        // A key without a code is not one key but any of many (Print, Pause, media keys): it
        // matches nothing, not even a hotkey stored without a code.
        if (key.keycode < 0) return;
        const uint32_t flags = key.flags & MODIFIER_MASK;
        if (key.keycode == KEYCODE_COMMA && flags == SETTINGS_FLAGS) {
            log_line("[hotkey] ⌃⇧, → open Settings");
            openSettings();
            return;
        }
        if (key.keycode == hotkey_keycode_from_config(config_) &&
            flags == hotkey_flags_from_config(config_)) {
            log_line("[hotkey] " + display_text(config_, "?"));
            _hotkey_down(stroke_time(key));
            return;
        }
        if (key.keycode == KEYCODE_ESC && pipeline.is_recording()) {
            log_line("[hotkey] Esc");
            hold_since_.reset();
            pipeline.stop_and_transcribe();
        }
    } catch (...) {
        log_line("[hotkey] handler error: " + describe_current_exception());
    }
}

bool MenuBarController::hold_mode(const Config& config) {
    return config.get({"general", "hotkey_mode"}, "toggle") == "hold" &&
           platform().supports(Capability::key_releases);
}

void MenuBarController::_hotkey_down(std::chrono::milliseconds now) {
    if (!hold_mode(config_) || pipeline.is_recording()) {
        _toggle();
        return;
    }
    pipeline.start();
    if (pipeline.is_recording()) hold_since_ = now;
}

void MenuBarController::_hotkey_up(std::chrono::milliseconds now) {
    if (!hold_since_) return;
    const auto held = now - *hold_since_;
    hold_since_.reset();
    if (held < HOLD_MIN) {
        log_line("[hotkey] tapped: recording until the next press");
        return;
    }
    if (!pipeline.is_recording()) return;
    log_line("[hotkey] released");
    pipeline.stop_and_transcribe();
}

void MenuBarController::_toggle() {
    // Whatever toggles now, no earlier hold is still under way.
    hold_since_.reset();
    if (pipeline.is_recording())
        pipeline.stop_and_transcribe();
    else
        pipeline.start();
}

void MenuBarController::toggle_from_command() {
    log_line("[hotkey] toggle command");
    _toggle();
}

void MenuBarController::desktop_shortcut_activated() {
    log_line("[hotkey] desktop shortcut");
    _hotkey_down(steady_now());
}

// A desktop that never reports releases leaves a hold running until the next press, which then
// stops it: hold to talk falls back to press to start, press to stop.
void MenuBarController::desktop_shortcut_deactivated() {
    log_line("[hotkey] desktop shortcut released");
    _hotkey_up(steady_now());
}

void MenuBarController::_follow_hotkey_change() {
    const KeyStroke now{hotkey_keycode_from_config(config_), hotkey_flags_from_config(config_)};
    if (now.keycode == bound_hotkey_.keycode && now.flags == bound_hotkey_.flags) return;
    bound_hotkey_ = now;
    const std::optional<DesktopShortcut> shortcut = platform().desktop_shortcut();
    if (!shortcut || shortcut->configurable) return;
    log_line("[hotkey] asking the desktop to bind " + display_text(config_, "?"));
    platform().change_desktop_shortcut(now);
}

void MenuBarController::toggleRecording(QObject*) {
    _toggle();
}

MenuBarController::~MenuBarController() {
    if (TranscriptionService* service = _dictation_service()) service->set_download_observer({});
}

void MenuBarController::show_model_download(const ModelDownloadReport& report) {
    const std::string label = friendly_label(report.model);
    if (report.stage == ModelDownloadReport::Stage::progress) {
        if (!download_tooltip_) {
            const auto size = APPROXIMATE_SIZES_MB.find(report.model);
            const std::string mb = size == APPROXIMATE_SIZES_MB.end()
                                       ? ""
                                       : " (" + std::to_string(size->second) + " MB)";
            log_line("[menu] downloading the model \"" + report.model + "\"");
            platform().post_notification(
                "Quillora", "Downloading the speech model " + label + mb +
                                ", needed once. A dictation waits for it and is transcribed "
                                "when it is done; the tray icon's tool tip shows how far it is.");
        }
        download_tooltip_ =
            "Downloading " + label + ": " + std::to_string(report.progress.percent) + " %";
    } else {
        download_tooltip_.reset();
        if (report.stage == ModelDownloadReport::Stage::failed) {
            log_line("[menu] model download failed: " + report.error);
            platform().post_notification("Quillora", "Model download failed: " + report.error);
        }
    }
    _refresh_hotkey_labels();
}

TranscriptionService* MenuBarController::_dictation_service() {
    auto* bound = dynamic_cast<TranscriberFor<TranscriptionService>*>(&pipeline.transcriber());
    return bound ? &bound->service() : nullptr;
}

void MenuBarController::openSettings(QObject*) {
    log_line("[menu] openSettings clicked");
    try {
        if (!settings_window) {
            settings_window = std::make_unique<settings::SettingsWindow>(
                config_, get_history(), [this] { return _dictation_service(); });
            // A batch of files goes on with the window closed; the tool tip says so.
            settings_window->set_activity_observer([this](const std::optional<std::string>& text) {
                file_work_tooltip_ = text;
                _refresh_hotkey_labels();
            });
        }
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

void MenuBarController::_probe_panel() {
    std::optional<QColor> panel;
    try {
        panel = panel_colour_around(status_item.geometry());
    } catch (...) {
        log_line("[menu] tray panel colour unknown: " + describe_current_exception());
    }
    if (panel || --panel_probes_left_ <= 0) panel_probe_.stop();
    if (!panel) return;
    const QColor colour = glyph_colour_on(*panel);
    if (colour == glyph_colour_) return;
    glyph_colour_ = colour;
    _idle_image = make_idle_icon(glyph_colour_);
    _show_icon();
}

void MenuBarController::_show_icon() {
    status_item.setIcon(recording_icon_shown_
                            ? QIcon(QPixmap::fromImage(make_recording_image(glyph_colour_)))
                            : _idle_image);
}

void MenuBarController::set_state(const std::string& state) {
    recording_icon_shown_ = state != "idle";
    _show_icon();
    std::string title = state == "idle"           ? "Status: Idle"
                        : state == "recording"    ? "Status: Recording…"
                        : state == "transcribing" ? "Status: Transcribing…"
                                                  : "Status: " + state;
    _status_row->setText(QString::fromStdString(title));
}

QColor MenuBarController::glyph_colour_on(const QColor& panel) {
    // Relative luminance: below the middle the panel is dark.
    const double luminance =
        0.2126 * panel.redF() + 0.7152 * panel.greenF() + 0.0722 * panel.blueF();
    return luminance < 0.5 ? QColor(0xf2, 0xf2, 0xf2) : QColor(0x1e, 0x1e, 0x1e);
}

QIcon MenuBarController::make_idle_icon(const QColor& colour) {
    QIcon icon(QPixmap::fromImage(tinted_mic(colour)));
    icon.setIsMask(true);  // a host that recolours masks may draw it in the panel's own colours
    return icon;
}

QImage MenuBarController::make_recording_image(const QColor& colour) {
    const int size = STATUS_ICON_SIZE;
    QImage img = tinted_mic(colour);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The red dot in the bottom-right corner, one pixel in from the edges.
    const int d = std::max(3, size / 4);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgbF(1.0f, 0.18f, 0.18f, 1.0f));
    p.drawEllipse(QRectF(size - d - 1, size - 1 - d, d, d));
    p.end();
    return img;
}

}  // namespace quillora
