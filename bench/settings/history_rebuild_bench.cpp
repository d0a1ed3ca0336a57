// How long one rebuild of the History tab's list holds the main thread, from taking the entries
// to the list painted, for a history of 100 and of 1,000 entries (the goal: about 100 ms at most
// for 1,000). Beside it, the reference in the same run: building a row for every entry at once,
// which is what a list without lazy rows would pay on every change.
//
//   cmake --build build --target history_rebuild_bench &&
//   build/bench/settings/history_rebuild_bench
#include <QApplication>
#include <QScrollBar>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "bench_timing.h"
#include "platform/fake/fake_platform.h"
#include "settings/history_list.h"
#include "settings/style_previews.h"
#include "settings/tabs.h"
#include "storage/config.h"
#include "storage/history.h"
#include "util/json.h"

using namespace quillora;
using namespace quillora::settings;
namespace fs = std::filesystem;

namespace {

constexpr int RUNS = 20;

// A dictation-sized text: a few sentences.
std::string sentence(int i) {
    return "Entry " + std::to_string(i) +
           ": remind me to send the quarterly numbers to Siobhan before the Thursday call, and "
           "ask whether the Trondheim office has the new Fjordlight dashboards running yet.";
}

void write_history(const fs::path& file, int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i)
        list.push_back({{"id", "id" + std::to_string(i)},
                        {"timestamp", "2025-01-31T14:05:09"},
                        {"duration_sec", 4.2},
                        {"text", sentence(i)},
                        {"audio_path", "/nonexistent/" + std::to_string(i) + ".wav"},
                        {"metadata", Json::object()}});
    std::FILE* out = std::fopen(file.c_str(), "w");
    const std::string text = list.dump();
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
}

// Rebuilds of the tab's list with n entries, each until painted.
std::vector<double> time_rebuilds(const fs::path& dir, int n) {
    Config config(dir / ("config-" + std::to_string(n) + ".json"));
    const fs::path file = dir / ("history-" + std::to_string(n) + ".json");
    write_history(file, n);
    HistoryStore history(config, file, dir / "recordings");
    StylePreviews previews;
    TabContext ctx{config, history, [] { return nullptr; }, previews, nullptr, {}};
    std::unique_ptr<QWidget> tab(_history_tab(ctx));
    tab->resize(680, 560);
    tab->show();
    QApplication::processEvents();
    auto* list = tab->findChild<HistoryList*>();

    std::vector<double> ms;
    for (int r = 0; r < RUNS; ++r) {
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() / 2);
        QApplication::processEvents();
        const auto start = bench::Clock::now();
        list->refresh_rows();
        QApplication::processEvents();
        tab->repaint();
        ms.push_back(bench::ms_since(start));
    }
    return ms;
}

// Every row built at once into one document, until painted.
std::vector<double> time_all_rows(const fs::path& dir, int n) {
    Config config(dir / "config-all.json");
    const fs::path file = dir / "history-all.json";
    write_history(file, n);
    HistoryStore history(config, file, dir / "recordings");
    std::vector<double> ms;
    for (int r = 0; r < 5; ++r) {
        auto* document = new QWidget;
        QScrollArea area;
        area.resize(628, 240);
        area.setWidget(document);
        area.show();
        QApplication::processEvents();
        const auto start = bench::Clock::now();
        const std::vector<HistoryEntry> entries = history.all();
        const int height = std::max(240, int(entries.size()) * ROW_H + 8);
        document->resize(628, height);
        for (size_t i = 0; i < entries.size(); ++i) {
            QWidget* row = _history_row(
                entries[i], [](const std::string&) {}, document);
            row->move(8, int(i) * ROW_H + 4);
            row->show();
        }
        QApplication::processEvents();
        area.repaint();
        ms.push_back(bench::ms_since(start));
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    install_platform(std::make_shared<FakePlatform>());
    char pattern[] = "/tmp/history-bench-XXXXXX";
    const fs::path dir = mkdtemp(pattern);

    std::printf("History list rebuild on the main thread (offscreen, painted):\n");
    bench::report_ms("rebuild, 100 entries", time_rebuilds(dir, 100));
    bench::report_ms("rebuild, 1000 entries (goal: <= ~100 ms)", time_rebuilds(dir, 1000));
    bench::report_ms("reference: every row built at once, 1000 entries", time_all_rows(dir, 1000));
    fs::remove_all(dir);
    return 0;
}
