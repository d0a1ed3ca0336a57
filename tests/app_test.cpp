/*
 * Runs the built binary as a child process under a temporary home and checks what each command
 * line does. Unusable lines give exit status 2 with usage text, failures give 1, and help and
 * version give 0; none of them may create the data folder. One test starts the tray app on Qt's
 * offscreen platform and stops it with SIGTERM. The last test checks the modifier name table
 * without a process.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "core/app.h"
#include "support/test_support.h"
#include "util/subprocess.h"

using namespace quillora;

namespace {
// Trailing newlines are stripped first so a final "\n" does not yield an empty line. "a\nb\n\n"
// gives "b", and text with no newline comes back whole.
std::string last_line(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    auto pos = t.rfind('\n');
    return pos == std::string::npos ? t : t.substr(pos + 1);
}
}  // namespace

TEST(Dispatch, DownloadWithoutFolderFailsWithADescribingLastLine) {
    test::TempHome home;
    std::string exe = (test::bin_dir() / "quillora").string();
    RunResult r = run_capture({exe, "--download-model", "base"});
    // Status 2 marks a command line that cannot be used.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(last_line(r.err).find("folder"), std::string::npos) << r.err;
    r = run_capture({exe, "--download-model"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(last_line(r.err).find("model name"), std::string::npos) << r.err;
    // The helper roles never touch the data folder.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".local/share/Sayvane"));
}

TEST(Dispatch, TranscribeRefusesWhatItCannotUseAndNamesMissingPaths) {
    test::TempHome home;
    const std::string exe = (test::bin_dir() / "quillora").string();
    const std::string empty_folder = (home.path() / "empty").string();
    std::filesystem::create_directories(empty_folder);
    test::write_file(home.path() / "empty" / "notes.txt", "not media");
    // Status 2 is for command lines refused before any work; 1 is for a path that was accepted but
    // then failed.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;  // on standard error, or on standard output for a failed file
    } cases[] = {
        {{}, 2, "no file or folder given"},
        {{"--model", "huge", "a.wav"}, 2, "unknown model \"huge\""},
        {{"a.wav", "--language"}, 2, "--language needs a value"},
        {{"--verbose", "a.wav"}, 2, "unknown option --verbose"},
        {{empty_folder}, 2, "no audio or video files"},
        {{"no-such-folder"}, 1, "no-such-folder: File not found"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {exe, "--transcribe"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_capture(argv);
        EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
        // Output and error are searched together because a failed file is reported on standard
        // output.
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    }
    // Nothing was started and nothing written: no data folder, no worker.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".local/share/Sayvane"));
}

// What a person types in a terminal, with no display at all: help and version answer, a
// command line that cannot be used gets the usage and what is wrong, and the tray app says it
// needs a display instead of aborting.
TEST(Dispatch, TheCommandLineAnswersInATerminalWithoutADisplay) {
    test::TempHome home;
    // env -u removes the display variables from the child's environment, as in a bare terminal.
    const std::vector<std::string> no_display = {"env",
                                                 "-u",
                                                 "DISPLAY",
                                                 "-u",
                                                 "WAYLAND_DISPLAY",
                                                 "-u",
                                                 "QT_QPA_PLATFORM",
                                                 (test::bin_dir() / "quillora").string()};
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out;  // each on standard output
        const char* err_last;          // the last line of standard error ("" : none)
    } cases[] = {
        {{"--help"},
         0,
         {"quillora --transcribe", "--download-model NAME DIR", "--transcription-worker",
          "--toggle", "--settings", "--version", "large-v3-turbo",
          "Data folder: " + (home.path() / ".local/share/Sayvane").string()},
         ""},
        {{"-h"}, 0, {"Usage: quillora"}, ""},
        {{"--version"}, 0, {"quillora 0.2.1\n"}, ""},
        {{"--verbose"}, 2, {}, "quillora: unknown option --verbose"},
        {{"--TRANSCRIPTION-WORKER"}, 2, {}, "quillora: unknown option --TRANSCRIPTION-WORKER"},
        {{"notes.wav"}, 2, {}, "quillora: unexpected argument \"notes.wav\""},
        {{"--settings", "-reverse"}, 2, {}, "quillora: unknown option -reverse"},
        {{"--toggle", "now"}, 2, {}, "quillora: unexpected argument \"now\""},
        {{"--version", "--help"}, 2, {}, "quillora: unknown option --help"},
        {{"--download-model", "base", "/tmp/m", "--fast"},
         2,
         {},
         "quillora: unknown option --fast"},
        {{}, 1, {}, "quillora: no display: the tray application needs a graphical session"},
        {{"--settings"}, 1, {}, "quillora: no display"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = no_display;
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_capture(argv);
        // Names the case in failure messages; the empty argument list shows as "(none)".
        const std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.exit_code, c.status) << shown << "\n" << r.out << r.err;
        for (const auto& text : c.out) EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
        // A successful run writes nothing to standard error. A usage error writes nothing to
        // standard output and starts standard error with the usage. Other failures write exactly
        // one line, whose only newline is the last character.
        if (c.status == 0) {
            EXPECT_EQ(r.err, "") << shown;
        } else if (c.status == 2) {
            EXPECT_EQ(r.out, "") << shown;
            EXPECT_EQ(r.err.rfind("Usage: quillora", 0), 0u) << r.err;
        } else {
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        }
        if (*c.err_last) {
            // rfind(prefix, 0) == 0 checks that the last line starts with the expected text.
            EXPECT_EQ(last_line(r.err).rfind(c.err_last, 0), 0u) << r.err;
        }
    }
    // Nothing was set up: no data folder.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".local/share/Sayvane"));
}

// A platform the app cannot ask about beforehand (here Qt's offscreen one) is Qt's to judge:
// the tray app starts on it without any display server.
TEST(Dispatch, TheTrayAppStartsOnAPlatformItCannotProbe) {
    test::TempHome home;
    SpawnOptions options;
    options.pipe_stdout = true;
    // Empty display variables, private config and runtime folders, and a session bus address that
    // cannot connect keep the child away from the desktop session of whoever runs the tests.
    options.extra_env = {"QT_QPA_PLATFORM=offscreen",
                         "DISPLAY=",
                         "WAYLAND_DISPLAY=",
                         "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                         "XDG_RUNTIME_DIR=" + home.path().string(),
                         "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quillora-test-bus"};
    Subprocess app = Subprocess::spawn({(test::bin_dir() / "quillora").string()}, options);
    std::string pending, seen;
    bool running = false;
    // Each line gets up to 30 s. The loop stops at the ready line or when read_line yields
    // nothing.
    while (auto line = test::read_line(app.stdout_fd(), pending, std::chrono::seconds(30))) {
        seen += *line + "\n";
        if (line->find("Quillora running.") != std::string::npos) {
            running = true;
            break;
        }
    }
    // Checked before SIGTERM, so an app that printed the ready line and then exited still fails.
    const bool still_up = app.running();
    app.send_signal(SIGTERM);
    app.wait();
    EXPECT_TRUE(running && still_up) << seen;
}

TEST(Dispatch, ModifierNamesMapToAppKitFlags) {
    EXPECT_EQ(modifier_flag_for_name("control"), 0x40000u);
    EXPECT_EQ(modifier_flag_for_name("shift"), 0x20000u);
    EXPECT_EQ(modifier_flag_for_name("option"), 0x80000u);
    EXPECT_EQ(modifier_flag_for_name("command"), 0x100000u);
    // Lookup is case-sensitive; an unknown name gives 0.
    EXPECT_EQ(modifier_flag_for_name("Control"), 0u);
    // The mask is the four flags above combined: 0x40000 + 0x20000 + 0x80000 + 0x100000 =
    // 0x1E0000.
    EXPECT_EQ(MODIFIER_MASK, 0x1E0000u);
}
