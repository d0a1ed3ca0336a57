#include "core/startup.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "audio/sound_library_messages.h"
#include "core/menu_bar.h"
#include "core/single_instance.h"
#include "core/voice_pipeline.h"
#include "core/watchdog.h"
#include "engine/languages.h"
#include "engine/transcription.h"
#include "engine/version.h"
#include "integration/login_item.h"
#include "integration/onboarding.h"
#include "integration/updater.h"
#include "overlay/waveform_overlay.h"
#include "platform/linux/session_platform.h"
#include "platform/platform.h"
#include "platform/platform_texts.h"
#include "recovery/recovery.h"
#include "storage/config.h"
#include "storage/corrections.h"
#include "storage/history.h"
#include "storage/paths.h"
#include "util/app_id.h"
#include "util/files.h"
#include "util/log.h"
#include "util/main_queue.h"

namespace quillora {
namespace {

std::string hotkey_display(const Config& config) {
    Json disp = config.get({"hotkey", "display"}, "⌃⇧S");
    return disp.is_string() ? disp.get<std::string>() : "⌃⇧S";
}

// text with every {name} replaced by value.
std::string fill(std::string text, const std::string& name, const std::string& value) {
    for (size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
    return text;
}

// Both alerts: bring the process forward so the modal box can take the focus, ask, and open the
// matching settings pane when asked to. The settings button is offered only where the platform
// has such a pane to open.
void show_alert(const std::string& message, const std::string& informative,
                const std::string& pane) {
    platform().set_regular_activation(true);
    QMessageBox box;
    box.setWindowTitle("Quillora");
    box.setIcon(QMessageBox::Warning);
    box.setText(QString::fromStdString(message));
    box.setInformativeText(QString::fromStdString(informative));
    QPushButton* open = nullptr;
    if (platform().settings_pane_readiness(pane).ok)
        open = box.addButton(QString::fromStdString(platform_text("Open System Settings")),
                             QMessageBox::AcceptRole);
    box.addButton("Continue Without", QMessageBox::RejectRole);
    box.exec();
    if (open && box.clickedButton() == open) platform().open_settings_pane(pane);
    platform().set_regular_activation(false);
}

}  // namespace

int ensure_microphone_permission() {
    int status = platform().microphone_status();
    if (status == MIC_NOT_DETERMINED) platform().request_microphone_access();
    return status;
}

std::string microphone_status_label(int status) {
    switch (status) {
        case MIC_NOT_DETERMINED:
            return "notDetermined (prompting…)";
        case MIC_RESTRICTED:
            return "restricted";
        case MIC_DENIED:
            return "denied";
        case MIC_AUTHORIZED:
            return "authorized";
        default:
            return std::to_string(status);
    }
}

void show_permission_alert() {
    const std::string disp = hotkey_display(get_config());
    const std::string reason = platform().accessibility_readiness().reason;
    show_alert(platform_text("Quillora needs Accessibility permission"),
               fill(platform_text("The global hotkey ({disp}) and Esc-to-stop require "
                                  "Accessibility."),
                    "{disp}", disp) +
                   "\n\n" +
                   fill(platform_text("Click \"Open System Settings\", enable Quillora in the "
                                      "list (use + if it isn't there yet), then QUIT this app "
                                      "from the menu bar and relaunch it."),
                        "{reason}", reason),
               "accessibility");
}

void show_microphone_alert() {
    const std::string reason = platform().microphone_readiness().reason;
    show_alert(platform_text("Quillora needs Microphone permission"),
               platform_text("Recording will silently capture nothing without it.") + "\n\n" +
                   fill(platform_text("Open System Settings → Privacy & Security → Microphone "
                                      "and enable Quillora, then quit and relaunch this app."),
                        "{reason}", reason),
               "microphone");
}

std::string no_tray_message(const std::string& keys, bool keys_work) {
    return "Quillora is running, but this desktop shows no tray icon for it. " +
           (keys_work ? "Press " + keys + " to start or stop a dictation"
                      : std::string("Bind the command \"quillora --toggle\" to a key in your "
                                    "desktop's keyboard settings to start or stop a "
                                    "dictation")) +
           "; run \"quillora --settings\" (or choose Settings in its launcher's menu) for its "
           "settings.";
}

std::string reopen_message(const std::string& disp) {
    return "Already running — look for the mic icon. Hotkey: " + disp;
}

std::string damaged_file_message(const std::string& what, const std::string& kept_as) {
    const bool settings = what == "settings";
    return std::string(settings ? "Your settings file could not be read, so Quillora started with "
                                  "default settings."
                                : "Your history file could not be read, so the history started "
                                  "empty.") +
           " The damaged file was kept as " + kept_as + ".";
}

namespace {

// A settings or history file that could not be read is moved aside at once and the user is told
// now, while it matters, rather than when something is next saved.
void keep_damaged_files_aside(Config& config, HistoryStore& history) {
    auto notify = [](const std::string& what) {
        return [what](const std::filesystem::path&, const std::filesystem::path& kept) {
            post_to_main([what, kept] {
                platform().post_notification("Quillora", damaged_file_message(what, kept.string()));
            });
        };
    };
    config.set_damaged_file_handler(notify("settings"));
    history.set_damaged_file_handler(notify("history"));
    try {
        config.keep_damaged_file_aside();
    } catch (...) {
        // Left in place; the first save tries again and fails rather than overwrite it.
        log_line("[config] " + describe_current_exception());
    }
    try {
        history.keep_damaged_file_aside();
    } catch (...) {
        log_line("[history] " + describe_current_exception());
    }
}

// Where the desktop itself asks the user at the first paste (its consent dialog), an alert at
// start-up would only say so in advance, at every start where the desktop keeps no answer.
bool desktop_asks_at_first_paste() {
    const std::optional<KeyboardAccess> access = platform().keyboard_access();
    return access && access->state == KeyboardAccess::State::not_asked;
}

// Without a tray host the icon and its menu are nowhere to be seen, so the user is told once how
// else to reach the app. A shortcut the desktop is still binding for us is waited for a little,
// so the notice names the keys that will work.
constexpr int NO_TRAY_SHORTCUT_WAITS = 10;

void tell_how_to_reach_the_app(Config& config, int shortcut_waits) {
    if (platform().supports(Capability::tray_icon)) return;
    const std::optional<DesktopShortcut> shortcut = platform().desktop_shortcut();
    if (shortcut && shortcut->state == DesktopShortcut::State::starting && shortcut_waits > 0) {
        QTimer::singleShot(1000, qApp, [&config, shortcut_waits] {
            tell_how_to_reach_the_app(config, shortcut_waits - 1);
        });
        return;
    }
    log_line("[startup] no tray host: telling the user how to reach the app");
    if (shortcut && shortcut->state == DesktopShortcut::State::bound && !shortcut->trigger.empty())
        platform().post_notification("Quillora", no_tray_message(shortcut->trigger, true));
    else
        platform().post_notification(
            "Quillora", no_tray_message(hotkey_display(config),
                                        platform().supports(Capability::global_key_monitor)));
}

}  // namespace

void remove_unfinished_writes() {
    int removed = 0;
    for (const auto& folder :
         {app_support_dir(), recordings_dir(), failed_recordings_dir(), pending_dir()})
        removed += remove_stale_temporaries(folder);
    if (removed > 0)
        log_line("[startup] removed " + std::to_string(removed) +
                 " unfinished temporary file(s) of an earlier run");
}

void application_should_handle_reopen() {
    platform().post_notification("Quillora", reopen_message(hotkey_display(get_config())));
}

int run_menu_bar_app(int argc, char** argv, InstanceRequest launch) {
    // Qt would read its own options from the command line (-reverse, -platform, -style...), but
    // the user's arguments are ours: Qt gets the program name, and on X11 the application id as
    // the instance part of WM_CLASS, by which the desktop matches our windows to our desktop
    // entry. Both live as long as the application object, which keeps a reference to them.
    static char name_option[] = "-name";
    static std::string instance_name = APP_ID;
    static int qt_argc = 3;
    static char* qt_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("quillora"), name_option,
                              instance_name.data(), nullptr};
    // Qt runs natively in a Wayland session (it must start where there is no XWayland) unless
    // the user chose a platform. Only for our own application object: tools started later
    // (xdg-open, a settings program) choose their own.
    const bool choose_qt_platform = qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
    const std::string qt_platforms = choose_qt_platform
                                         ? std::string(qt_platform_for(display_session()))
                                         : qEnvironmentVariable("QT_QPA_PLATFORM").toStdString();
    // Qt aborts where no display answers; the user gets one line and a plain failure instead.
    if (std::optional<std::string> reason = no_display_reason(qt_platforms)) {
        log_error_line("quillora: " + *reason);
        return 1;
    }
    if (choose_qt_platform) qputenv("QT_QPA_PLATFORM", qt_platforms.c_str());
    QApplication app(qt_argc, qt_argv);
    if (choose_qt_platform) qunsetenv("QT_QPA_PLATFORM");
    // The name is what screen readers announce and the tray's host shows; the desktop file name
    // is the Wayland app_id, and tells the desktop which entry (name, icon) we are.
    app.setApplicationName("Quillora");
    QGuiApplication::setDesktopFileName(APP_ID);
    app.setQuitOnLastWindowClosed(false);  // a tray application has no main window
    set_main_dispatcher([](MainTask task) {
        QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
    });
    // Before anything looks for a microphone: the sound libraries' probing goes to our log.
    route_sound_library_messages();

    // One instance: a later launch asks the running one to show itself (or its settings) and
    // leaves, without meeting the desktop (its portals, the compositor) at all.
    SingleInstance instance;
    if (!instance.claim(launch)) return 0;
    install_platform(make_session_platform());
    remove_unfinished_writes();
    log_line(std::string("[startup] TransformProcessType → UIElement: ") +
             (platform().transform_to_ui_element() ? "True" : "False"));
    platform().set_regular_activation(false);
    QIcon icon(QString::fromStdString((platform().resource_dir() / "quillora.svg").string()));
    if (!icon.isNull()) QApplication::setWindowIcon(icon);
    platform().begin_activity("Global hotkey listener + watchdog heartbeat must keep running");
    const bool trusted = platform().accessibility_trusted(true);
    log_line(std::string("[startup] Accessibility trusted: ") + (trusted ? "True" : "False"));
    const int mic = ensure_microphone_permission();
    log_line("[startup] Microphone: " + microphone_status_label(mic));

    Config& config = get_config();
    HistoryStore& history = get_history();
    keep_damaged_files_aside(config, history);
    Json model_setting = config.get({"whisper", "model"}, "base");
    const std::string model = model_setting.is_string() ? model_setting.get<std::string>() : "base";
    // The login item follows the setting on its own thread; start-up does not wait for it.
    Json launch_at_login = config.get({"general", "launch_at_login"}, true);
    login_item::start_sync(launch_at_login.is_boolean() ? launch_at_login.get<bool>() : true);

    // Long-lived objects: created once and kept until the process ends.
    // The toolkit's window beside the pointer, or the platform's surface where windows cannot
    // float (a Wayland session), or nothing where the session offers neither.
    OverlayHost overlay_host;
    overlay_host.can_show = platform().supports(Capability::floating_overlay);
    overlay_host.make_surface = [](int width, int height) {
        return platform().create_overlay_surface(width, height);
    };
    auto overlay = std::make_shared<WaveformOverlay>(
        nullptr, configured_waveform_style, [] { return platform().compositing_active(); },
        std::move(overlay_host));
    // The overlay is re-asserted whenever another desktop (workspace) becomes the current one.
    platform().watch_current_desktop([overlay] { overlay->_on_space_changed(); });
    auto service = std::make_shared<TranscriptionService>(model);
    try {
        service->start_loading_async();
        service->schedule_idle_unload();
    } catch (...) {
        // A worker that cannot start now (process limit, executable gone) is tried again by the
        // next dictation.
        log_line("[startup] speech engine not started: " + describe_current_exception());
    }
    auto pipeline = std::make_unique<VoicePipeline>(
        overlay, std::make_shared<TranscriberFor<TranscriptionService>>(service));
    pipeline->warm_microphone();  // "Keep the microphone ready", when it is on
    pipeline->set_history_saver([&history](const std::vector<float>& audio, const std::string& text,
                                           const std::string& heard) {
        std::vector<Unsaved> unsaved;
        std::string audio_failure;
        try {
            history.add(audio, 16000, text, heard, &audio_failure);
        } catch (...) {
            const std::string error = describe_current_exception();
            log_line("[history] save failed: " + error);
            unsaved.push_back({"the history entry", error});
        }
        if (!audio_failure.empty())
            unsaved.insert(unsaved.begin(), {"the recording in the history", audio_failure});
        return unsaved;
    });

    Json language = config.get({"whisper", "language"});
    try {
        start_recovery(*service, history,
                       language.is_string()
                           ? std::optional<std::string>(language.get<std::string>())
                           : std::nullopt,
                       VoicePipeline::_build_initial_prompt(config), {},
                       // Holding the lock, nothing else records here: a recording cut off by a
                       // replacement a moment ago is recovered now.
                       instance.holds_lock() ? 0.0 : 3.0, configured_languages(config),
                       dictation_corrections(config));
    } catch (...) {
        // Leftovers stay in the pending folder for the next start.
        log_line("[recovery] not started: " + describe_current_exception());
    }

    MenuBarController controller(*pipeline, config);
    instance.listen({.reopen = application_should_handle_reopen,
                     .toggle = [&controller] { controller.toggle_from_command(); },
                     .settings = [&controller] { controller.openSettings(); }});
    if (launch == InstanceRequest::settings) controller.openSettings();
    // A panel starting beside us at login gets a moment to show the icon first.
    QTimer::singleShot(std::chrono::milliseconds(int(NO_TRAY_GRACE_SEC * 1000)), &app,
                       [&config] { tell_how_to_reach_the_app(config, NO_TRAY_SHORTCUT_WAITS); });
    // Once per launch, on its own thread: an offer is shown by the main thread.
    updater::check_async(APP_VERSION, [&controller](const Json& offer) {
        post_to_main([&controller, offer] { controller.show_update_available(offer); });
    });

    // The first-run window takes the place of the alerts while onboarding is not done.
    std::unique_ptr<OnboardingWindow> onboarding;
    if (should_show_onboarding(trusted, mic)) {
        onboarding = std::make_unique<OnboardingWindow>();
        onboarding->show();
    } else {
        if (!trusted && desktop_asks_at_first_paste())
            log_line(
                "[startup] the desktop asks at the first paste whether we may type into "
                "other apps");
        else if (!trusted)
            show_permission_alert();
        if (mic == MIC_DENIED) show_microphone_alert();
    }

    log_line("Quillora running.");
    log_line("  Hotkey       → " + hotkey_display(config) +
             (MenuBarController::hold_mode(config) ? " (hold to talk, tap to toggle)"
                                                   : " (toggle to stop)"));
    log_line("  Esc          → stop & transcribe & paste");
    log_line("  Model        → " + model + " (loading in background)");
    start_heartbeat();
    const int status = app.exec();
    // Quit has saved the configuration and removed the heartbeat. Background threads (recovery,
    // transcriptions, file batches, timers) hold the service, the pipeline and the stores, and
    // may be anywhere in their work: the process ends here, as a whole, instead of destroying
    // those objects under them. Their pending recordings stay for the next start, and each
    // worker ends when its input closes with us.
    log_line("[quit] exiting");
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace quillora
