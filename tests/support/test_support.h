#pragma once
// Shared helpers for the test suites.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/subprocess.h"

namespace quillora::test {

// A fresh folder under the system temp folder, removed with its contents at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Points HOME and XDG_DATA_HOME at a fresh temporary folder for its lifetime.
class TempHome {
  public:
    TempHome();
    ~TempHome();
    const std::filesystem::path& path() const { return dir_.path(); }

  private:
    TempDir dir_;
    std::string old_home_, old_xdg_;
    bool had_home_, had_xdg_;
};

// Collects log lines while alive.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& fragment) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Polls cond every 10 ms until it holds or timeout passes; returns its last value.
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// ../shared beside the checkout, or empty when absent (tests that need it skip).
std::filesystem::path shared_dir();
// The synthetic Whisper model of the fixtures in shared_dir().
std::filesystem::path fixture_model_dir();
// The build tree (where the quillora executable is).
std::filesystem::path bin_dir();

// One line (without its newline) read from fd, keeping what follows it in pending for the next
// call; nothing after timeout or at the end of the input.
std::optional<std::string> read_line(int fd, std::string& pending,
                                     std::chrono::milliseconds timeout);

// A private PulseAudio daemon as the microphone: a 16 kHz mono float null sink "vmic" whose
// monitor is the default source, with ALSA's default device (PortAudio's way in) going to it.
// private_pulse_command() points this process's environment and home's .asoundrc at a daemon
// kept in dir (made if needed) and returns the command that starts it; once it runs,
// private_pulse_ready() waits for it and sets the default devices.
std::vector<std::string> private_pulse_command(const std::filesystem::path& dir,
                                               const std::filesystem::path& home);
bool private_pulse_ready();

// The whole process speaks German for its lifetime: the C locale (LC_ALL) becomes de_DE.UTF-8,
// as a Qt application makes it on a German desktop, so printf-style numbers are written with a
// comma ("3,2"). The locale is compiled once per process from the system's locale sources
// (Debian's locales package) into a private folder named by LOCPATH, so no system locale needs
// to be generated. active() is false, with why() saying why, when that is impossible.
class GermanLocale {
  public:
    GermanLocale();
    ~GermanLocale();
    bool active() const { return active_; }
    const std::string& why() const { return why_; }

  private:
    bool active_ = false;
    std::string why_;
    std::string previous_;
};

// A private session bus for this process: DBUS_SESSION_BUS_ADDRESS points at it once its address
// (empty when the daemon gave none) is known. Services it starts on demand (dconf-service) get
// this process's environment as it is now.
Subprocess start_session_bus(std::string* address);

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

}  // namespace quillora::test

// Skips the current test with a clear message when ../shared is not beside the checkout.
#define QUILLORA_REQUIRE_SHARED()                                                 \
    do {                                                                          \
        if (::quillora::test::shared_dir().empty())                               \
            GTEST_SKIP() << "../shared (reference fixtures) is absent; skipping"; \
    } while (0)
