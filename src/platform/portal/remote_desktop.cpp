#include "platform/portal/remote_desktop.h"

#include <QDBusObjectPath>
#include <QThread>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "util/files.h"
#include "util/log.h"

namespace quillora::portal {
namespace {

constexpr uint32_t DEVICE_KEYBOARD = 1;
constexpr uint32_t PERSIST_UNTIL_REVOKED = 2;

std::string read_token(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return "";
    try {
        std::string token = read_whole_file(file);
        while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
        return token;
    } catch (...) {
        log_line("[paste] the desktop's restore token could not be read: " +
                 describe_current_exception());
        return "";
    }
}

}  // namespace

std::vector<int> chord_keycodes(PasteChord chord) {
    switch (chord) {
        case PasteChord::control_v:
        case PasteChord::command_v:
            return {EVDEV_LEFTCTRL, EVDEV_V};
        case PasteChord::control_shift_v:
            return {EVDEV_LEFTCTRL, EVDEV_LEFTSHIFT, EVDEV_V};
        case PasteChord::shift_insert:
            return {EVDEV_LEFTSHIFT, EVDEV_INSERT};
    }
    return {EVDEV_LEFTCTRL, EVDEV_V};
}

RemoteDesktopKeyboard::RemoteDesktopKeyboard(PortalClient& client, uint32_t version,
                                             std::filesystem::path token_file)
    : client_(client),
      version_(version),
      token_file_(std::move(token_file)),
      context_(std::make_unique<QObject>()) {}

RemoteDesktopKeyboard::~RemoteDesktopKeyboard() {
    client_.close_session(session_);
}

KeyboardAccess RemoteDesktopKeyboard::access() const {
    std::lock_guard lock(mutex_);
    return access_;
}

void RemoteDesktopKeyboard::ask(std::function<void()> changed) {
    if (changed) waiting_.push_back(std::move(changed));
    {
        std::lock_guard lock(mutex_);
        if (access_.state == KeyboardAccess::State::asking) return;  // one question at a time
        access_ = {KeyboardAccess::State::asking, ""};
        live_session_.clear();
    }
    _begin_asking();
}

void RemoteDesktopKeyboard::_begin_asking() {
    client_.close_session(session_);
    session_.clear();
    log_line("[paste] asking the desktop to let us type into other apps");
    _start_session();
}

void RemoteDesktopKeyboard::_start_session() {
    client_.request(
        REMOTE_DESKTOP_INTERFACE, "CreateSession", {},
        {{"session_handle_token", client_.new_token()}}, [this](const Response& response) {
            if (!response.ok())
                return _answer(
                    KeyboardAccess::State::not_allowed,
                    "The desktop did not open a session for typing" +
                        (response.error.empty() ? std::string(".") : ": " + response.error));
            session_ = response.results.value("session_handle").toString();
            _select_devices();
        });
}

void RemoteDesktopKeyboard::_select_devices() {
    QVariantMap options{{"types", DEVICE_KEYBOARD}};
    if (version_ >= 2) {
        options.insert("persist_mode", PERSIST_UNTIL_REVOKED);
        const std::string token = read_token(token_file_);
        if (!token.empty()) options.insert("restore_token", QString::fromStdString(token));
    }
    client_.request(
        REMOTE_DESKTOP_INTERFACE, "SelectDevices", {QVariant::fromValue(QDBusObjectPath(session_))},
        options, [this](const Response& response) {
            if (!response.ok())
                return _answer(
                    KeyboardAccess::State::not_allowed,
                    "The desktop offers no keyboard for typing" +
                        (response.error.empty() ? std::string(".") : ": " + response.error));
            _start();
        });
}

void RemoteDesktopKeyboard::_start() {
    client_.request(REMOTE_DESKTOP_INTERFACE, "Start",
                    {QVariant::fromValue(QDBusObjectPath(session_)), QString()}, {},
                    [this](const Response& response) {
                        if (response.code == 1)
                            return _answer(KeyboardAccess::State::not_allowed,
                                           "You did not allow Quillora to type into other apps.");
                        if (!response.ok())
                            return _answer(KeyboardAccess::State::not_allowed,
                                           "The desktop did not allow typing into other apps" +
                                               (response.error.empty() ? std::string(".")
                                                                       : ": " + response.error));
                        const uint32_t devices = response.results.value("devices").toUInt();
                        if (!(devices & DEVICE_KEYBOARD))
                            return _answer(KeyboardAccess::State::not_allowed,
                                           "The desktop allowed no keyboard for typing.");
                        const QString token = response.results.value("restore_token").toString();
                        if (!token.isEmpty()) {
                            try {
                                // It lets the desktop skip its question: for our user alone.
                                atomic_write_file(token_file_, token.toStdString() + "\n", 0600);
                            } catch (...) {
                                log_line("[paste] the desktop's restore token was not kept: " +
                                         describe_current_exception());
                            }
                        }
                        {
                            std::lock_guard lock(mutex_);
                            live_session_ = session_;
                        }
                        _answer(KeyboardAccess::State::allowed, "");
                    });
}

void RemoteDesktopKeyboard::_answer(KeyboardAccess::State state, const std::string& message) {
    {
        std::lock_guard lock(mutex_);
        access_ = {state, message};
    }
    answered_.notify_all();
    log_line(state == KeyboardAccess::State::allowed
                 ? std::string("[paste] the desktop lets us type into other apps")
                 : "[paste] typing into other apps not allowed: " + message);
    std::vector<std::function<void()>> told;
    told.swap(waiting_);
    for (auto& changed : told) {
        try {
            changed();
        } catch (...) {
            log_line("[paste] keyboard access listener failed: " + describe_current_exception());
        }
    }
}

void RemoteDesktopKeyboard::send_chord(PasteChord chord, double key_delay_sec) {
    {
        std::unique_lock lock(mutex_);
        if (access_.state == KeyboardAccess::State::not_asked) {
            if (QThread::currentThread() == context_->thread())
                throw std::runtime_error("typing into other apps has not been allowed yet");
            // The first need asks; the answer arrives on the main thread.
            access_.state = KeyboardAccess::State::asking;
            QMetaObject::invokeMethod(
                context_.get(), [this] { _begin_asking(); }, Qt::QueuedConnection);
        }
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(static_cast<int>(CONSENT_WAIT_SEC * 1000));
        answered_.wait_until(lock, deadline,
                             [this] { return access_.state != KeyboardAccess::State::asking; });
        if (access_.state == KeyboardAccess::State::asking)
            throw std::runtime_error("the desktop has not answered whether we may type");
        if (access_.state != KeyboardAccess::State::allowed)
            throw std::runtime_error("typing into other apps is not allowed: " + access_.message);
    }
    const std::vector<int> keys = chord_keycodes(chord);
    const auto pause = std::chrono::microseconds(static_cast<long>(key_delay_sec * 1e6));
    for (int key : keys) {
        _key(key, true);
        std::this_thread::sleep_for(pause);
    }
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        _key(*it, false);
        std::this_thread::sleep_for(pause);
    }
}

void RemoteDesktopKeyboard::_key(int keycode, bool pressed) {
    QString session;
    {
        std::lock_guard lock(mutex_);
        session = live_session_;
    }
    client_.call(REMOTE_DESKTOP_INTERFACE, "NotifyKeyboardKeycode",
                 {QVariant::fromValue(QDBusObjectPath(session)), QVariantMap(), keycode,
                  uint32_t(pressed ? 1 : 0)});
}

}  // namespace quillora::portal
