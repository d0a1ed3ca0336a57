// Batch file transcription with the real tray application on a private desktop: files chosen in
// the Transcription tab's file dialog (read and pressed through the accessibility bus, typed into
// as a user would), transcribed on the file worker while a dictation still pastes, the .txt files
// beside them equal to what a worker gives for the same files; then the same batch from the
// command line, and a missing file that makes it fail with the file named. A long file shows its
// progress and is stopped, in the tab and on a terminal with Control+C.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "accessibility.h"
#include "e2e_session.h"
#include "engine/hub.h"
#include "engine/whisper_catalog.h"
#include "pty_run.h"
#include "support/test_support.h"
#include "util/json.h"

using namespace quillora;
using namespace quillora::e2e;
namespace fs = std::filesystem;

namespace {

constexpr const char* SETTINGS = "Quillora Settings";
constexpr const char* FIXTURE_COMMIT = "0c1d3e5f7a9b1c3d5e7f5e1f0a3c9b7d2e4f6a8b";

RunResult files_atspi(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", QUILLORA_ATSPI_FILES_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv);
}

// The names and descriptions of the window's parts, one a line; empty when it does not show
// within timeout.
std::string window_names(const std::string& title, int timeout_s) {
    RunResult r = files_atspi({"tree", title, std::to_string(timeout_s)});
    std::string names;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const Json part = Json::parse(line);
        names += part["name"].get<std::string>() + "\n";
        if (!part["description"].get<std::string>().empty())
            names += part["description"].get<std::string>() + "\n";
    }
    return names;
}

std::string output_text() {
    return files_atspi({"text", SETTINGS, "Result"}).out;
}

// Waits until the output holds text; output receives the newest reading.
bool output_shows(const std::string& text, std::string& output, std::chrono::seconds timeout) {
    return test::wait_until(
        [&] {
            output = output_text();
            return output.find(text) != std::string::npos;
        },
        timeout);
}

// A fixture model as the given catalogue model, in the Hub cache layout.
void place_model_as(const Desktop& desktop, const std::string& name, const fs::path& folder) {
    const fs::path repo =
        desktop.data_dir() / "whisper_models" / hub::repo_folder_name(CT2_REPOS.at(name));
    fs::create_directories(repo / "snapshots" / FIXTURE_COMMIT);
    fs::create_directories(repo / "refs");
    for (const auto& entry : fs::directory_iterator(folder))
        fs::create_symlink(fs::absolute(entry.path()),
                           repo / "snapshots" / FIXTURE_COMMIT / entry.path().filename());
    test::write_file(repo / "refs" / "main", FIXTURE_COMMIT);
}

std::string trimmed(std::string s) {
    const char* ws = " \t\r\n";
    s.erase(0, s.find_first_not_of(ws));
    const auto end = s.find_last_not_of(ws);
    s.erase(end == std::string::npos ? 0 : end + 1);
    return s;
}

// What a worker of the private executable gives for each file with model, as the batch asks.
std::vector<std::string> worker_file_transcripts(const Desktop& desktop, const std::string& model,
                                                 const std::vector<fs::path>& files,
                                                 const Json& language = nullptr) {
    SpawnOptions options;
    options.pipe_stdin = options.pipe_stdout = true;
    Child worker(Subprocess::spawn(
        {"sh", "-c", "exec \"$0\" --transcription-worker \"$1\" 2>>\"$2\"",
         App::install(desktop).string(), model, (desktop.root() / "file-worker.log").string()},
        options));
    Subprocess& p = worker.process();
    std::string pending;
    auto ready = test::read_line(p.stdout_fd(), pending, 120s);
    if (!ready || ready->find("\"ready\"") == std::string::npos)
        throw std::runtime_error("the worker did not become ready: " + ready.value_or("(nothing)"));
    std::vector<std::string> texts;
    for (const fs::path& file : files) {
        const std::string command =
            Json{{"cmd", "transcribe_path"}, {"path", file.string()}, {"language", language}}
                .dump() +
            "\n";
        if (::write(p.stdin_fd(), command.data(), command.size()) != ssize_t(command.size()))
            throw std::runtime_error("the worker's input is closed");
        // The file's progress events come first.
        std::optional<std::string> reply;
        Json answer;
        do {
            reply = test::read_line(p.stdout_fd(), pending, 300s);
            if (!reply) throw std::runtime_error("the worker did not answer");
            answer = Json::parse(*reply, nullptr, false);
        } while (answer.is_object() && answer.contains("event"));
        if (!answer.is_object() || !answer.value("ok", false))
            throw std::runtime_error("the worker failed: " + *reply);
        texts.push_back(trimmed(answer.value("text", "")));
    }
    p.close_stdin();
    test::wait_until([&] { return !p.running(); }, 10s);
    return texts;
}

void must(const std::vector<std::string>& argv) {
    RunResult r = run_capture(argv);
    if (r.exit_code != 0) throw std::runtime_error(argv.front() + " failed: " + r.err);
}

// A short video with the spoken text as its sound track.
fs::path make_video(const fs::path& scratch, const std::string& text, const fs::path& video) {
    const fs::path speech = make_speech(scratch, text);
    must({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
          "color=c=navy:s=160x120:r=10", "-i", speech.string(), "-shortest", "-c:v", "mpeg4",
          "-c:a", "aac", "-b:a", "96k", video.string()});
    fs::remove(speech);
    return video;
}

// Long enough that a dictation fits in while the batch runs.
std::string long_text(const std::string& sentence) {
    return sentence + ", and then it goes on for a while about the weather, the neighbours, the " +
           "price of bread and the long walk home along the river in the evening light, where " +
           "the boats lie still, the children count the ducks and an old man sells apples from " +
           "a wooden cart until the lamps come on one after the other along the bank";
}

fs::path renamed(const fs::path& from, const fs::path& to) {
    fs::rename(from, to);
    return to;
}

size_t txt_files_in(const fs::path& dir) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".txt") ++n;
    return n;
}

// Drags paths from another program's window and drops them on the settings window's tab, as
// the mouse would; the source's own account: "dropped", "refused" or "" when nothing came of it.
// The source is kept in sources: the dropped data is read from it after its drag has ended.
std::string drag_onto_settings(const std::vector<fs::path>& paths, std::vector<Child>& sources) {
    std::vector<std::string> argv = {(test::bin_dir() / "drag_source").string()};
    for (const fs::path& p : paths) argv.push_back(p.string());
    SpawnOptions options;
    options.pipe_stdout = true;
    Child source(Subprocess::spawn(argv, options));
    std::string pending;
    const auto source_id = test::read_line(source.process().stdout_fd(), pending, 30s);
    if (!source_id) return "";
    const std::string settings =
        trimmed(run_capture({"xdotool", "search", "--onlyvisible", "--name", SETTINGS}).out);
    std::istringstream shell(
        run_capture({"xdotool", "getwindowgeometry", "--shell", settings}).out);
    int x = 0, y = 0;
    for (std::string line; std::getline(shell, line);) {
        if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
        if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
    }
    must({"xdotool", "mousemove", "--window", *source_id, "80", "60", "sleep", "0.3", "mousedown",
          "1"});
    // The drag starts after a few pixels of motion; then the pointer travels to an empty part
    // of the tab's document, right of Generate transcripts.
    const int to_x = x + 570, to_y = y + 215;
    for (int step = 1; step <= 12; ++step) {
        run_capture({"xdotool", "mousemove", std::to_string(1080 + (to_x - 1080) * step / 12),
                     std::to_string(560 + (to_y - 560) * step / 12)});
        std::this_thread::sleep_for(60ms);
    }
    std::this_thread::sleep_for(300ms);
    must({"xdotool", "mouseup", "1"});
    std::string outcome = test::read_line(source.process().stdout_fd(), pending, 20s).value_or("");
    sources.push_back(std::move(source));
    return outcome;
}

struct TranscriptionTabTest : ::testing::Test {
    std::unique_ptr<Desktop> desktop;
    fs::path media;
    std::vector<fs::path> files;
    std::vector<std::string> expected;

    void SetUp() override {
        QUILLORA_REQUIRE_SHARED();
        desktop = std::make_unique<Desktop>();
        const fs::path fixtures = test::shared_dir() / "fixtures" / "whisper-synth";
        desktop->place_model(fixtures / "model");  // dictation: base
        // Files: the default file model, a 128-bin model as the real one is.
        place_model_as(*desktop, "large-v3-turbo", fixtures / "model-mel128");

        media = desktop->root() / "media files";
        fs::create_directories(media);
        const fs::path scratch = desktop->root();
        files = {
            renamed(make_speech(scratch,
                                long_text("the first recording is about the garden in spring")),
                    media / "first talk.wav"),
            renamed(make_speech(scratch,
                                long_text("a second voice memo reminds me to call the office")),
                    media / "memo.WAV"),
            make_video(scratch, long_text("the video explains how the bicycle brakes work"),
                       media / "clip.mp4")};
        expected = worker_file_transcripts(*desktop, "large-v3-turbo", files);
    }

    void TearDown() override {
        if (!HasFailure() || !desktop) return;
        keep_logs_of_failed_test(desktop->root());
    }

    std::string transcript_beside(const fs::path& file) {
        fs::path txt = file;
        txt.replace_extension(".txt");
        return fs::exists(txt) ? test::read_file(txt) : "(no " + txt.string() + ")";
    }

    // Stops the worker that appeared since `before` (the batch's), so a batch stays under way
    // however fast the machine; 0 when none appears.
    pid_t hold_file_worker(const std::vector<pid_t>& before) {
        const pid_t file_worker = find_file_worker(before);
        if (file_worker != 0) ::kill(file_worker, SIGSTOP);
        return file_worker;
    }

    // The worker that appeared since `before` (the batch's); 0 when none appears.
    pid_t find_file_worker(const std::vector<pid_t>& before) {
        pid_t file_worker = 0;
        test::wait_until(
            [&] {
                for (pid_t pid : processes_running(App::executable(*desktop)))
                    if (std::find(before.begin(), before.end(), pid) == before.end())
                        file_worker = pid;
                return file_worker != 0;
            },
            30s);
        return file_worker;
    }

    // The first file's speech ten times over: long enough to be stopped half way.
    fs::path make_long_file() {
        const fs::path long_file = media / "long talk.wav";
        must({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-stream_loop", "9", "-i",
              files[0].string(), "-c", "copy", long_file.string()});
        return long_file;
    }

    // The file dialog, as a user meets it: the file name field has the focus.
    void choose_files_in_dialog() {
        ASSERT_EQ(files_atspi({"press", SETTINGS, "Choose files…"}).exit_code, 0);
        const std::string dialog = "Choose audio files to transcribe";
        ASSERT_FALSE(window_names(dialog, 30).empty()) << "no file dialog";
        run_capture({"xdotool", "search", "--name", dialog, "windowactivate", "--sync"});
        std::string typed;
        for (const fs::path& f : files) typed += "\"" + f.string() + "\" ";
        must({"xdotool", "type", "--delay", "15", typed});
        press("Return");
        ASSERT_TRUE(test::wait_until(
            [&] {
                return window_names(SETTINGS, 1).find("3 files selected (e.g. first talk.wav)\n") !=
                       std::string::npos;
            },
            30s))
            << window_names(SETTINGS, 1);
    }
};

TEST_F(TranscriptionTabTest, FilesChosenInTheTabAreTranscribedBesideThemWhileDictationPastes) {
    AccessibilityBus bus;
    TargetWindow target(desktop->root(), "batch-target");
    App app(*desktop);
    ASSERT_TRUE(app.wait_log("Quillora running.")) << app.log();
    ASSERT_TRUE(app.wait_log("[transcribe] worker ready", 120s)) << app.log();

    press("ctrl+shift+comma");
    ASSERT_FALSE(window_names(SETTINGS, 60).empty())
        << files_atspi({"windows"}).out << files_atspi({"windows"}).err << app.log();
    ASSERT_EQ(files_atspi({"tab", SETTINGS, "Transcription"}).exit_code, 0);
    // Every control is named; a pop-up by its label and description, its name being its row.
    std::string names = window_names(SETTINGS, 5);
    for (const char* control : {"Choose files…", "Choose folder…", "Clear", "Generate transcripts",
                                "Result", "No files chosen yet.", "Model for files", "Language",
                                "Auto-detect", "Horse    1620 MB    ✓"})
        EXPECT_NE(names.find(std::string(control) + "\n"), std::string::npos) << control;

    ASSERT_NO_FATAL_FAILURE(choose_files_in_dialog());

    // A dictation in another window, started before the batch and stopped while it runs on its
    // own worker. The app leaves keys alone while one of its windows has the focus, and Qt learns
    // that the focus went elsewhere only a moment after the window manager moved it.
    target.activate();
    std::this_thread::sleep_for(1500ms);
    // The synthetic model hears some captures as nothing at all; such a dictation pastes
    // nothing, so the next one is made, while the batch still runs.
    const fs::path speech = make_speech(desktop->root(), "this is a dictation test of the tray");
    auto transcribed = [&] {
        const std::string log = app.log();
        size_t n = 0;
        for (size_t at = 0; (at = log.find("[pipeline] transcribed:", at)) != std::string::npos;
             ++at)
            ++n;
        return n;
    };
    // The file worker is held still while the dictation is made, so the batch is surely under
    // way when the dictation pastes, however fast the machine.
    const std::vector<pid_t> before_batch = processes_running(App::executable(*desktop));
    pid_t file_worker = 0;
    for (int attempt = 0; attempt < 3 && target.text().empty(); ++attempt) {
        const size_t before = transcribed();
        press("ctrl+shift+s");
        auto capture = wait_capture(
            *desktop, desktop->root() / ("during-batch-" + std::to_string(attempt) + ".f32"));
        ASSERT_TRUE(capture) << app.log();
        if (attempt == 0) {
            ASSERT_EQ(files_atspi({"press", SETTINGS, "Generate transcripts"}).exit_code, 0);
            file_worker = hold_file_worker(before_batch);
            ASSERT_NE(file_worker, 0) << "no file worker\n" << app.log();
        }
        desktop->play(speech);
        ASSERT_TRUE(wait_growth(*capture, 16000));
        press("ctrl+shift+s");
        ASSERT_TRUE(test::wait_until([&] { return transcribed() > before; }, 120s)) << app.log();
        test::wait_until([&] { return !target.text().empty(); }, 5s);
        test::wait_until([&] { return files_in(desktop->data_dir() / "pending") == 0; }, 30s);
    }
    ASSERT_FALSE(target.text().empty()) << "no dictation pasted during the batch\n" << app.log();
    const size_t written_at_paste = txt_files_in(media);
    ::kill(file_worker, SIGCONT);

    ASSERT_TRUE(test::wait_until([&] { return txt_files_in(media) == 3; }, 300s)) << app.log();
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(transcript_beside(files[i]), expected[i]) << files[i];

    std::string output;
    ASSERT_TRUE(output_shows("✓ clip.mp4", output, 30s)) << output;
    EXPECT_EQ(output.rfind("Transcribing 3 file(s) with Horse (language: auto)…\n\n", 0), 0u)
        << output;
    size_t at = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string name = files[i].filename().string();
        fs::path txt = files[i];
        txt.replace_extension(".txt");
        const std::string head = "✓ " + name + " (";
        const size_t block = output.find(head, at);
        ASSERT_NE(block, std::string::npos) << "no block for " << name << " in order\n" << output;
        const size_t body = output.find("s)\n  → wrote " + txt.string() + "\n", block);
        ASSERT_NE(body, std::string::npos) << output;
        EXPECT_EQ(output.compare(output.find('\n', body + 3) + 1, expected[i].size() + 2,
                                 expected[i] + "\n\n"),
                  0)
            << output;
        at = block + head.size();
    }
    EXPECT_EQ(output.find("❌"), std::string::npos) << output;
    run_capture({"xdotool", "search", "--name", SETTINGS, "windowactivate", "--sync"});
    desktop->screenshot(artifact_dir() / "transcription-tab.png");
    EXPECT_LT(written_at_paste, 3u) << "the batch was over before the dictation pasted";
    ASSERT_FALSE(read_history(*desktop).empty());
    EXPECT_EQ(read_history(*desktop).front().text, target.text());

    // Dragged in from another program: the folder's media files in name order; then a chosen
    // file again, a text file and one new file add only the new file.
    ASSERT_EQ(files_atspi({"press", SETTINGS, "Clear"}).exit_code, 0);
    auto label_shows = [&](const std::string& text) {
        return test::wait_until(
            [&] { return window_names(SETTINGS, 5).find(text + "\n") != std::string::npos; }, 10s);
    };
    EXPECT_TRUE(label_shows("No files chosen yet."));
    std::vector<Child> sources;
    EXPECT_EQ(drag_onto_settings({media}, sources), "dropped");
    EXPECT_TRUE(label_shows("3 files selected (e.g. clip.mp4)")) << window_names(SETTINGS, 5);
    sources.clear();  // its window would take the next drag's press
    const fs::path extra = desktop->root() / "elsewhere" / "extra.ogg";
    fs::create_directories(extra.parent_path());
    test::write_file(extra, "never transcribed");
    EXPECT_EQ(drag_onto_settings({files[0], media / "memo.txt", extra}, sources), "dropped");
    EXPECT_TRUE(label_shows("4 files selected (e.g. clip.mp4)")) << window_names(SETTINGS, 5);

    // The same batch from the command line: the whole folder, the same transcripts.
    for (const fs::path& f : files) {
        fs::path txt = f;
        fs::remove(txt.replace_extension(".txt"));
    }
    RunResult cli = run_capture({App::install(*desktop).string(), "--transcribe", media.string()});
    EXPECT_EQ(cli.exit_code, 0) << cli.out << cli.err;
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(transcript_beside(files[i]), expected[i]) << files[i];
    EXPECT_EQ(std::count(cli.out.begin(), cli.out.end(), '\n'), 3) << cli.out;
    EXPECT_NE(cli.out.find("] ✓ " + files[2].string() + " ("), std::string::npos) << cli.out;

    // A missing file fails the command, named, and the others are still transcribed.
    const fs::path missing = media / "gone.m4a";
    cli = run_capture(
        {App::install(*desktop).string(), "--transcribe", files[1].string(), missing.string()});
    EXPECT_EQ(cli.exit_code, 1) << cli.out << cli.err;
    EXPECT_NE(cli.out.find(missing.string() + ": File not found"), std::string::npos) << cli.out;
    EXPECT_NE(cli.out.find("✓ " + files[1].string()), std::string::npos) << cli.out;

    // Without --language the command keeps to the languages ticked on the Personalization tab:
    // one ticked language transcribes as if it had been given.
    const fs::path config = desktop->data_dir() / "config.json";
    Json settings = fs::exists(config) ? Json::parse(test::read_file(config)) : Json::object();
    settings["whisper"]["languages"] = Json::array({"de"});
    test::write_file(config, settings.dump());
    cli = run_capture({App::install(*desktop).string(), "--transcribe", files[1].string()});
    EXPECT_EQ(cli.exit_code, 0) << cli.out << cli.err;
    EXPECT_NE(cli.err.find("(language: auto among de)"), std::string::npos) << cli.err;
    EXPECT_EQ(transcript_beside(files[1]),
              worker_file_transcripts(*desktop, "large-v3-turbo", {files[1]}, "de").at(0));
}

// A part of the window as the accessibility bus shows it (name, enabled, showing...); an empty
// object when it is not there.
Json window_part(const std::string& title, const std::string& name) {
    std::istringstream lines(files_atspi({"tree", title, "5"}).out);
    for (std::string line; std::getline(lines, line);) {
        Json part = Json::parse(line, nullptr, false);
        if (part.is_object() && part.value("name", "") == name) return part;
    }
    return Json::object();
}

double bar_value() {
    const RunResult r = files_atspi({"value", SETTINGS, "File progress"});
    return r.exit_code == 0 && !r.out.empty() ? std::stod(r.out) : -1.0;
}

// A long file in the middle of the batch: the bar moves, its text streams in, and Stop ends the
// batch after cutting it short; the file finished before it keeps its transcript.
TEST_F(TranscriptionTabTest, StopCutsTheFileInProgressShortAndEndsTheBatch) {
    const fs::path long_file = make_long_file();
    files = {files[0], long_file, files[2]};
    AccessibilityBus bus;
    App app(*desktop);
    ASSERT_TRUE(app.wait_log("Quillora running.")) << app.log();
    press("ctrl+shift+comma");
    ASSERT_FALSE(window_names(SETTINGS, 60).empty()) << app.log();
    ASSERT_EQ(files_atspi({"tab", SETTINGS, "Transcription"}).exit_code, 0);
    EXPECT_EQ(window_part(SETTINGS, "Stop").value("enabled", true), false) << "nothing to stop";
    ASSERT_NO_FATAL_FAILURE(choose_files_in_dialog());

    const std::vector<pid_t> before_batch = processes_running(App::executable(*desktop));
    ASSERT_EQ(files_atspi({"press", SETTINGS, "Generate transcripts"}).exit_code, 0);
    const pid_t file_worker = find_file_worker(before_batch);
    ASSERT_NE(file_worker, 0) << "no file worker\n" << app.log();
    // The long file under way, part of it done: held there while the tab is looked at and
    // stopped, however fast the machine.
    double value = -1;
    ASSERT_TRUE(test::wait_until(
        [&] {
            // The label first: the bar may still show the first file when it is read.
            const std::string names = window_names(SETTINGS, 1);
            const std::string line = "2 of 3: long talk.wav — ";
            const auto at = names.find(line);
            if (at == std::string::npos || std::atoi(names.c_str() + at + line.size()) == 0)
                return false;
            value = bar_value();
            return value > 0 && value < 100;
        },
        300s))
        << value << "\n"
        << window_names(SETTINGS, 1) << app.log();
    ::kill(file_worker, SIGSTOP);
    EXPECT_EQ(transcript_beside(files[0]), expected[0]);
    EXPECT_EQ(window_part(SETTINGS, "Stop").value("enabled", false), true);
    EXPECT_NE(output_text().find("long talk.wav …\n"), std::string::npos) << "no streamed text";
    run_capture({"xdotool", "search", "--name", SETTINGS, "windowactivate", "--sync"});
    desktop->screenshot(artifact_dir() / "transcription-progress.png");

    ASSERT_EQ(files_atspi({"press", SETTINGS, "Stop"}).exit_code, 0);
    EXPECT_TRUE(test::wait_until(
        [&] { return window_names(SETTINGS, 1).find(" — stopping…") != std::string::npos; }, 30s))
        << window_names(SETTINGS, 1);
    ::kill(file_worker, SIGCONT);

    std::string output;
    ASSERT_TRUE(output_shows("Stopped: 1 of 3 files transcribed.", output, 120s))
        << output << app.log();
    EXPECT_NE(output.find("✓ first talk.wav ("), std::string::npos) << output;
    EXPECT_NE(output.find("⏹ long talk.wav\n   stopped — no .txt written"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("clip.mp4"), std::string::npos) << "the batch went on\n" << output;
    EXPECT_EQ(transcript_beside(files[0]), expected[0]);
    EXPECT_FALSE(fs::exists(media / "long talk.txt"));
    EXPECT_FALSE(fs::exists(media / "clip.txt"));
    EXPECT_EQ(window_part(SETTINGS, "Stop").value("enabled", true), false);
    const Json bar = window_part(SETTINGS, "File progress");
    EXPECT_EQ(bar.value("showing", false), false) << bar;
    EXPECT_EQ(processes_running(App::executable(*desktop)).size(), before_batch.size() + 1)
        << "the file worker was kept for the next batch";
}

// --transcribe on a terminal: one live line with the file and its percent; Control+C cuts the
// file short, writes nothing for it and ends with 130. Not on a terminal: plain lines.
TEST_F(TranscriptionTabTest, TheCommandShowsProgressOnATerminalAndStopsOnControlC) {
    const fs::path long_file = make_long_file();
    PtyRun run(
        {App::install(*desktop).string(), "--transcribe", long_file.string(), files[1].string()});
    const std::string line = "[1/2] long talk.wav — ";
    ASSERT_TRUE(run.wait_output(
        [&](const std::string& seen) {
            const auto at = seen.rfind(line);
            return at != std::string::npos && std::atoi(seen.c_str() + at + line.size()) > 0;
        },
        300s))
        << run.output();
    EXPECT_NE(run.output().find("\r\033[K" + line), std::string::npos) << "redrawn in place";
    run.write("\x03");
    const std::optional<int> status = run.wait_exit(120s);
    ASSERT_TRUE(status) << run.output();
    EXPECT_EQ(*status, 130) << run.output();
    EXPECT_NE(run.output().find("⏹ " + long_file.string() + ": stopped, no .txt written"),
              std::string::npos)
        << run.output();
    EXPECT_NE(run.output().find("quillora: stopped — 0 of 2 files transcribed"), std::string::npos)
        << run.output();
    EXPECT_FALSE(fs::exists(media / "long talk.txt"));
    EXPECT_FALSE(fs::exists(media / "memo.txt"));
    for (const auto& entry : fs::directory_iterator(media))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
            << "left behind: " << entry.path();
    EXPECT_TRUE(
        test::wait_until([&] { return processes_running(App::executable(*desktop)).empty(); }, 30s))
        << "a worker outlived the command";

    // Through a pipe: plain lines, the file begun and then at each tenth.
    const RunResult piped =
        run_capture({App::install(*desktop).string(), "--transcribe", files[1].string()});
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_NE(piped.err.find("[1/1] memo.WAV — starting…\n"), std::string::npos) << piped.err;
    EXPECT_NE(piped.err.find("[1/1] memo.WAV — 100%"), std::string::npos) << piped.err;
    EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
}

// The files written beside each input are chosen with the tab's Save as switches, pressed as a
// screen reader presses them, and remembered in config.json for the next window.
TEST_F(TranscriptionTabTest, SubtitlesChosenInTheTabAreWrittenBesideTheFilesAndRemembered) {
    AccessibilityBus bus;
    App app(*desktop);
    ASSERT_TRUE(app.wait_log("Quillora running.")) << app.log();
    press("ctrl+shift+comma");
    ASSERT_FALSE(window_parts(SETTINGS).empty()) << app.log();
    ASSERT_EQ(files_atspi({"tab", SETTINGS, "Transcription"}).exit_code, 0);
    auto switches = [] {
        std::string on;
        for (const Part& p : window_parts(SETTINGS, 5))
            if (p.role == "check box" && p.name.front() == '.' && p.checked) on += p.name + " ";
        return on;
    };
    EXPECT_EQ(switches(), ".txt ") << texts_of(window_parts(SETTINGS, 5));
    const std::vector<Part> parts = window_parts(SETTINGS, 5);
    const Part* srt = find(parts, "check box", ".srt");
    ASSERT_TRUE(srt);
    EXPECT_EQ(srt->description, "Save a .srt file beside each input");

    for (const char* name : {".srt", ".vtt", ".txt"})
        ASSERT_EQ(atspi({"act", SETTINGS, "check box", name}).exit_code, 0) << name;
    const fs::path config = desktop->data_dir() / "config.json";
    auto saved = [&] {
        const Json j =
            fs::exists(config) ? Json::parse(test::read_file(config), nullptr, false) : Json();
        return j.is_object() ? j["whisper"].value("file_formats", Json()) : Json();
    };
    EXPECT_TRUE(test::wait_until(
        [&] {
            return saved() == Json::array({"srt", "vtt"});
        },
        10s))
        << saved();
    // The last switch on stays on: every file gets at least one transcript.
    ASSERT_EQ(atspi({"act", SETTINGS, "check box", ".srt"}).exit_code, 0);
    ASSERT_EQ(atspi({"act", SETTINGS, "check box", ".vtt"}).exit_code, 0);
    EXPECT_TRUE(test::wait_until([&] { return switches() == ".vtt "; }, 10s)) << switches();
    EXPECT_EQ(saved(), Json::array({"vtt"}));
    ASSERT_EQ(atspi({"act", SETTINGS, "check box", ".srt"}).exit_code, 0);
    EXPECT_TRUE(test::wait_until([&] { return switches() == ".srt .vtt "; }, 10s)) << switches();
    desktop->screenshot(artifact_dir() / "transcription-tab-save-as.png");

    ASSERT_NO_FATAL_FAILURE(choose_files_in_dialog());
    ASSERT_EQ(files_atspi({"press", SETTINGS, "Generate transcripts"}).exit_code, 0);
    std::string output;
    ASSERT_TRUE(test::wait_until(
        [&] {
            output = output_text();
            return output.find("✓ clip.mp4") != std::string::npos;
        },
        300s))
        << output << app.log();
    for (const fs::path& file : files) {
        fs::path srt_file = file, vtt_file = file;
        srt_file.replace_extension(".srt");
        vtt_file.replace_extension(".vtt");
        EXPECT_NE(output.find("  → wrote " + srt_file.string() + ", " + vtt_file.string() + "\n"),
                  std::string::npos)
            << output;
        // A file the synthetic model hears nothing in has no cues: its SRT is empty, which
        // FFmpeg takes for no subtitles at all, and its WebVTT the header alone.
        for (const fs::path& sub : {srt_file, vtt_file}) {
            if (test::read_file(srt_file).empty()) break;
            RunResult ff = run_capture({"ffmpeg", "-nostdin", "-v", "error", "-i", sub.string(),
                                        "-c:s", "copy", "-f", "null", "-"});
            EXPECT_EQ(ff.exit_code, 0) << sub << ff.err;
        }
        EXPECT_EQ(test::read_file(vtt_file).rfind("WEBVTT\n\n", 0), 0u) << vtt_file;
    }
    EXPECT_EQ(txt_files_in(media), 0u) << "no .txt was asked for";
    EXPECT_EQ(saved(), Json::array({"srt", "vtt"}));
}

TEST_F(TranscriptionTabTest, QuitWhileABatchRunsExitsCleanly) {
    AccessibilityBus bus;
    App app(*desktop);
    ASSERT_TRUE(app.wait_log("Quillora running.")) << app.log();
    press("ctrl+shift+comma");
    ASSERT_FALSE(window_names(SETTINGS, 60).empty()) << app.log();
    ASSERT_EQ(files_atspi({"tab", SETTINGS, "Transcription"}).exit_code, 0);
    ASSERT_NO_FATAL_FAILURE(choose_files_in_dialog());
    const std::vector<pid_t> before_batch = processes_running(App::executable(*desktop));
    ASSERT_EQ(files_atspi({"press", SETTINGS, "Generate transcripts"}).exit_code, 0);
    ASSERT_NE(hold_file_worker(before_batch), 0) << "no file worker\n" << app.log();

    ASSERT_TRUE(quit_from_tray_menu()) << "the tray menu did not open";
    const size_t written_at_quit = txt_files_in(media);
    const std::optional<int> status = app.exit_status(60s);
    ASSERT_TRUE(status.has_value()) << app.log();
    EXPECT_EQ(*status, 0) << app.log();
    EXPECT_LT(written_at_quit, 3u) << "the batch was over before Quit";
}

}  // namespace

// A folder holding a named pipe, a socket, links to devices and a link that loops, besides a
// recording and a damaged file: the command transcribes the recording, passes the others over,
// never waits on one of them, and says what is wrong with the damaged one in its own words, not
// FFmpeg's. Named one by one, each of the others is refused with a line saying what it is.
TEST(TranscribeCommandFaults, OnlyRegularFilesAreReadAndNothingWaits) {
    QUILLORA_REQUIRE_SHARED();
    Desktop desktop(/*with_microphone=*/false, /*with_tray=*/false);
    place_model_as(desktop, "large-v3-turbo",
                   test::shared_dir() / "fixtures" / "whisper-synth" / "model-mel128");
    const fs::path inbox = desktop.root() / "inbox";
    fs::create_directories(inbox);
    const fs::path talk =
        renamed(make_speech(desktop.root(), "the garden in spring"), inbox / "talk.wav");
    // An MP3 with frames damaged after its start: FFmpeg says "Header missing" at each.
    const fs::path damaged = inbox / "damaged.mp3";
    must({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=44100:duration=2.5", "-c:a", "libmp3lame",
          damaged.string()});
    std::string bytes = test::read_file(damaged);
    ASSERT_GT(bytes.size(), 16000u);
    for (size_t i = 6000; i < 16000; i += 7) bytes[i] = char(0xff - bytes[i]);
    test::write_file(damaged, bytes);
    const fs::path pipe = inbox / "pipe.wav", socket = inbox / "socket.mp3",
                   zero = inbox / "zero.wav", tty = inbox / "tty.ogg", loop = inbox / "loop.m4a";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, socket.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fs::create_symlink("/dev/zero", zero);  // read without end
    fs::create_symlink("/dev/tty", tty);    // waits for a keyboard
    fs::create_symlink(loop, loop);

    // Each run is bounded, so a batch that waits fails the test instead of hanging it (124).
    auto transcribe = [&](const std::vector<fs::path>& paths) {
        std::vector<std::string> argv = {
            "timeout", "-k", "10", "240", App::install(desktop).string(), "--transcribe"};
        for (const fs::path& p : paths) argv.push_back(p.string());
        return run_capture(argv);
    };
    RunResult run = transcribe({inbox});
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out;
    EXPECT_NE(run.out.find("[1/2] ❌ " + damaged.string() + ": cannot decode " + damaged.string() +
                           ": not an audio or video file that can be read, or a damaged one\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("[2/2] ✓ " + talk.string() + " ("), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("Header missing"), std::string::npos) << "FFmpeg's lines: " << run.err;
    EXPECT_TRUE(fs::is_regular_file(inbox / "talk.txt"));
    // Nothing else written, nothing taken away.
    EXPECT_FALSE(fs::exists(inbox / "damaged.txt"));
    for (const fs::path& p : {pipe, socket, zero, tty, loop}) {
        fs::path txt = p;
        EXPECT_FALSE(fs::exists(txt.replace_extension(".txt"))) << txt;
        EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
    }
    EXPECT_TRUE(fs::is_fifo(pipe));

    run = transcribe({pipe, socket, zero, tty, loop});
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    struct Refusal {
        fs::path path;
        const char* kind;
    } refusals[] = {{pipe, "a named pipe"},
                    {socket, "a socket"},
                    {zero, "a device"},
                    {tty, "a device"},
                    {loop, "a symbolic link that leads round in a loop"}};
    for (const auto& r : refusals)
        EXPECT_NE(run.out.find("❌ " + r.path.string() + ": Not transcribed: it is " + r.kind +
                               ", not a regular file\n"),
                  std::string::npos)
            << run.out;
    EXPECT_EQ(run.err.find("Transcribing"), std::string::npos) << "nothing left to transcribe";
    ::close(sock);
}
