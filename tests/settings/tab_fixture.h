/*
 * Sets up one settings tab per test on Qt's offscreen platform, with its own temporary folder,
 * configuration, history store and the fake platform backend. The constructor creates these in
 * order and installs the fake platform; the destructor deletes the tab, drains the main queue and
 * puts the previous platform back. build() makes the tab from a builder function, gives it a fixed
 * size, shows it and processes events. named() and setting() let tests find widgets by accessible
 * name and read saved values as strings.
 */
#pragma once
// One tab built on the offscreen platform with a private configuration, history and data folder,
// and the fake platform backend (its clipboard is what Copy wrote).
#include <QApplication>
#include <QWidget>
#include <cstdlib>
#include <memory>

#include "platform/fake/fake_platform.h"
#include "settings/settings_window.h"
#include "settings/style_previews.h"
#include "settings/tabs.h"
#include "storage/config.h"
#include "storage/history.h"
#include "support/test_support.h"
#include "util/main_queue.h"

namespace quillora::test {

// One QApplication per process, created on first call and never deleted. argc and argv are static
// because Qt keeps references to them.
inline QApplication& tabs_app() {
    static int argc = 1;
    static char name[] = "settings_tabs_tests";
    static char* argv[] = {name, nullptr};
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication* app = new QApplication(argc, argv);  // lives until the process ends
    return *app;
}

struct TabFixture {
    TempDir dir;
    std::shared_ptr<FakePlatform> fake = std::make_shared<FakePlatform>();
    // The platform that was installed before, as returned by install_platform; reinstalled in the
    // destructor.
    std::shared_ptr<Platform> previous_platform;
    std::unique_ptr<Config> config;
    std::unique_ptr<HistoryStore> history;
    settings::StylePreviews previews;
    // Owns the built tab; build() replaces it and the destructor deletes it first.
    std::unique_ptr<QWidget> tab;

    // history_json: the history file's content before the store loads it.
    explicit TabFixture(const std::string& history_json = "[]") {
        // The application must exist before any widget or queue work.
        tabs_app();
        // Points the data folder at the temporary folder, so anything that writes there stays
        // inside it.
        setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
        previous_platform = install_platform(fake);
        config = std::make_unique<Config>(dir / "config.json", 0.05);
        // Written before the store is made, because the store reads this file when constructed.
        write_file(dir / "history.json", history_json);
        history = std::make_unique<HistoryStore>(*config, dir / "history.json", dir / "recordings");
        // Runs work queued while the configuration and history were created, so each test starts
        // with an empty queue.
        drain_main_queue();
    }
    ~TabFixture() {
        // The tab goes first. Draining then runs its queued work while config and history still
        // exist, since members are destroyed only after this body.
        tab.reset();
        drain_main_queue();
        install_platform(previous_platform);
    }

    QWidget& build(QWidget* (*builder)(settings::TabContext&)) {
        settings::TabContext ctx{*config, *history, [] { return nullptr; }, previews, nullptr, {}};
        // reset() deletes any tab built earlier in the same test.
        tab.reset(builder(ctx));
        // A fixed size keeps layout the same in every run. show() and processEvents() let the
        // widgets finish showing and laying out before the test acts.
        tab->resize(680, 560);
        tab->show();
        QApplication::processEvents();
        return *tab;
    }

    template <class T>
    T* named(const QString& accessible_name, int index = 0) const {
        for (T* w : tab->findChildren<T*>())
            if (w->accessibleName() == accessible_name && index-- == 0) return w;
        return nullptr;
    }

    std::string setting(const std::string& section, const std::string& key) const {
        // A missing key reads as "". A value that is not a string comes back as its JSON text,
        // e.g. true as "true".
        Json v = config->get({section, key}, "");
        return v.is_string() ? v.get<std::string>() : v.dump();
    }
};

}  // namespace quillora::test
