#include "settings/settings_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QShortcut>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "platform/platform.h"
#include "settings/style_previews.h"
#include "settings/tabs.h"
#include "settings/widget_kit.h"
#include "util/log.h"

namespace quillora::settings {

// The window itself: closing it only hides it and tells the owner; the first paint after a show
// runs the after-drawn step once.
class SettingsWindow::View : public QWidget {
  public:
    explicit View(std::function<void()> on_close) : on_close_(std::move(on_close)) {}

    // Runs step once, after the window's next paint has reached the screen, or after
    // PAINT_WAIT_MS when no paint comes (nothing to redraw).
    void after_drawn(std::function<void()> step) {
        after_drawn_ = std::move(step);
        QTimer::singleShot(PAINT_WAIT_MS, this, [this] { run_after_drawn(); });
    }

  protected:
    void closeEvent(QCloseEvent* event) override {
        after_drawn_ = nullptr;
        run_close_callback(on_close_);
        event->accept();  // hides; the window is never destroyed while the app runs
    }
    void paintEvent(QPaintEvent* event) override {
        QWidget::paintEvent(event);
        // Queued: runs once this paint has been flushed to the screen.
        if (after_drawn_)
            QMetaObject::invokeMethod(
                this, [this] { run_after_drawn(); }, Qt::QueuedConnection);
    }

  private:
    static constexpr int PAINT_WAIT_MS = 250;
    void run_after_drawn() {
        if (!after_drawn_ || !isVisible()) return;
        auto step = std::move(after_drawn_);
        after_drawn_ = nullptr;
        run_action(step);
    }
    std::function<void()> on_close_;
    std::function<void()> after_drawn_;
};

std::vector<TabSpec> default_tabs() {
    return {{"General", _general_tab},
            {"Transcription", _transcription_tab},
            {"Personalization", _personalization_tab},
            {"History", _history_tab},
            {"About", _about_tab}};
}

SettingsWindow::SettingsWindow(Config& config, HistoryStore& history,
                               GetTranscriber get_transcriber, std::vector<TabSpec> tabs)
    : config_(config),
      history_(history),
      get_transcriber_(std::move(get_transcriber)),
      previews_(std::make_unique<StylePreviews>()),
      window_(std::make_unique<View>([this] { _on_close(); })) {
    window_->setWindowTitle("Quillora Settings");
    window_->setAccessibleName("Quillora Settings");
    window_->setMinimumSize(WINDOW_WIDTH, WINDOW_HEIGHT);
    window_->resize(WINDOW_WIDTH, WINDOW_HEIGHT);

    // Every tab is owned by the window from the moment it is built, so a builder that throws
    // takes the tabs built before it down with the window instead of leaking them.
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    tabs_ = new QTabWidget(window_.get());
    tabs_->setAccessibleName("Settings tabs");
    layout->addWidget(tabs_);
    TabContext ctx{config_,
                   history_,
                   [this] { return this->get_transcriber(); },
                   *previews_,
                   window_.get(),
                   [this](const std::optional<std::string>& text) {
                       if (activity_) activity_(text);
                   }};
    // Built once, in tab order; the General tab registers the previews that show animates.
    for (auto& tab : tabs) {
        std::unique_ptr<QWidget> page(tab.build(ctx));
        page->setObjectName(tab.title);
        tabs_->addTab(page.release(), tab.title);
    }

    auto* close = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), window_.get());
    close->setContext(Qt::WindowShortcut);
    QObject::connect(close, &QShortcut::activated, window_.get(), [this] { window_->close(); });
}

SettingsWindow::~SettingsWindow() = default;

QWidget* SettingsWindow::window() const {
    return window_.get();
}

TranscriptionService* SettingsWindow::get_transcriber() const {
    return get_transcriber_ ? get_transcriber_() : nullptr;
}

void SettingsWindow::show() {
    platform().set_regular_activation(true);
    // The product icon; a missing file leaves the icon as it was.
    QIcon icon(QString::fromStdString((platform().resource_dir() / "quillora.svg").string()));
    if (!icon.pixmap(32).isNull()) {
        QApplication::setWindowIcon(icon);
        window_->setWindowIcon(icon);
    }

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // The window's own area is centred: its frame is unknown until the window manager has
        // shown it once, and centring by the frame later would place the same window elsewhere
        // on every show after the first. Qt's y grows downward, so "60 above" subtracts.
        const QRect area = screen->geometry();
        const QSize size = window_->size();
        const int x = area.x() + (area.width() - size.width()) / 2;
        const int y = area.y() + (area.height() - size.height()) / 2 - RECENTRE_ABOVE_CENTRE;
        window_->setGeometry(x, y, size.width(), size.height());
        log_line("[settings] window opened at screen (" + std::to_string(x) + "," +
                 std::to_string(y) + ")");
    }
    // Opened from another desktop than the one it was left on: it comes to this one, rather
    // than staying out of sight or taking the user back there. A window never shown yet has no
    // native window to move, and appears here anyway.
    if (window_->windowHandle() && window_->windowHandle()->handle())
        platform().move_to_current_desktop(window_->winId());
    if (window_->isMinimized())
        window_->showNormal();
    else
        window_->show();
    window_->raise();
    window_->activateWindow();
    // Opening the preview microphone takes tens of milliseconds on this thread, so it waits
    // until the window is on screen. No effect while the previews already run.
    window_->after_drawn([this] { previews_->_start_style_previews(); });
}

void SettingsWindow::_on_close() {
    previews_->_stop_style_previews();
    platform().set_regular_activation(false);
}

}  // namespace quillora::settings
