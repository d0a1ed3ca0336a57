// The real app's recording overlay in a headless Wayland session: the bound key starts a
// recording and the waveform floats at the bottom centre over the focused foot, which keeps the
// focus and its keys; the key again (on silence, which ends a dictation at once) takes it away.
#include <gtest/gtest.h>

#include <QImage>

#include "e2e_session.h"
#include "overlay/waveform_styles.h"
#include "platform/wayland/layer_overlay_surface.h"
#include "support/screenshot_diff.h"
#include "support/wayland_session.h"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WaylandOverlayE2e, TheBoundKeyShowsTheWaveformOverFootAndTheSecondPressTakesItAway) {
    QUILLORA_REQUIRE_WAYLAND();
    WaylandSession session;
    session.install_app();
    session.start("bindsym Ctrl+Shift+s exec quillora --toggle\n");
    session.start_microphone();  // silence: the null sink's monitor
    // Onboarded, so no window opens; no model is needed, as silence never reaches the engine.
    const fs::path stage = session.root() / "stage";
    fs::create_directories(stage / ".local" / "share" / "Sayvane");
    write_file(stage / ".local" / "share" / "Sayvane" / "config.json", R"({"onboarded": true})");
    session.copy_in(stage / ".local", session.home());
    session.start_process({"quillora"}, "app.log", {"HF_HUB_OFFLINE=1"});
    const fs::path log = session.root() / "app.log";
    auto app_log = [&] { return fs::exists(log) ? read_file(log) : std::string(); };
    ASSERT_TRUE(
        wait_until([&] { return app_log().find("Quillora running.") != std::string::npos; }, 60s))
        << app_log();
    FootTarget foot = session.start_foot_target("foot");

    int shots = 0;
    auto screenshot = [&] {
        const fs::path path = session.root() / ("shot-" + std::to_string(shots++) + ".png");
        session.screenshot(path);
        return QImage(QString::fromStdString(path.string())).convertToFormat(QImage::Format_RGB32);
    };
    const QRect expected((WaylandSession::OUTPUT_W - styles::OW) / 2,
                         WaylandSession::OUTPUT_H - wayland::OVERLAY_BOTTOM_MARGIN - styles::OH,
                         styles::OW, styles::OH);
    // Only the lower half is compared: the no-tray notice (3 s after start-up) and foot's text
    // appear in the upper half in their own time.
    const QRect lower(0, WaylandSession::OUTPUT_H / 2, WaylandSession::OUTPUT_W,
                      WaylandSession::OUTPUT_H / 2);
    const QImage before = screenshot();

    session.press("ctrl+shift+s");
    QImage recording;
    EXPECT_TRUE(wait_until(
        [&] {
            recording = screenshot();
            return changed_area(before, recording, lower) == expected;
        },
        20s))
        << "no overlay at the bottom centre while recording\n"
        << app_log();
    fs::create_directories(e2e::artifact_dir());
    EXPECT_TRUE(recording.save(
        QString::fromStdString((e2e::artifact_dir() / "wayland-overlay.png").string())));
    EXPECT_EQ(session.focused_app_id(), "foot");
    session.type("still typing");
    EXPECT_EQ(foot.wait_text("still typing", 10s), "still typing") << "foot lost its keys";

    session.press("ctrl+shift+s");
    EXPECT_TRUE(wait_until(
        [&] { return !changed_area(before, screenshot(), lower).intersects(expected); }, 20s))
        << "the overlay stayed after the recording ended\n"
        << app_log();
    EXPECT_EQ(app_log().find("[overlay] this session cannot"), std::string::npos) << app_log();
    if (HasFailure()) {
        // The screenshots compared, beside the logs, for whoever reads the failure.
        const fs::path keep = e2e::keep_logs_of_failed_test(session.root());
        std::error_code ec;
        for (int i = 0; i < shots; ++i) {
            const std::string name = "shot-" + std::to_string(i) + ".png";
            fs::copy_file(session.root() / name, keep / name, fs::copy_options::overwrite_existing,
                          ec);
        }
    }
}

}  // namespace
}  // namespace quillora::test
