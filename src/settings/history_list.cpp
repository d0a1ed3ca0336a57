/*
 * Builds the History tab's list and its parts: a card per entry with preview, Copy and Delete, a
 * double-click catcher over the text, and a standalone transcript window. HistoryList copies the
 * store's entries in refresh_rows and sizes a document to hold every row. materialize then creates
 * widgets only for indices near the scroll position and deletes the rest, running again on each
 * scroll and resize. rows_ maps an entry index to its live widget, so it must never outlive the
 * entries_ it was built from.
 */
#include "settings/history_list.h"

#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScrollBar>
#include <cstdio>

#include "platform/platform.h"
#include "settings/widget_kit.h"
#include "util/log.h"
#include "util/main_queue.h"
#include "util/number_text.h"

namespace quillora::settings {
namespace {

// Rows sit at the 56-pixel pitch but are drawn 52 tall, leaving a 4-pixel gap between cards.
constexpr int ROW_VIEW_H = ROW_H - 4;  // 52
constexpr int ROW_X = 8;
constexpr int TRANSCRIPT_W = 540, TRANSCRIPT_H = 380;

// A frame given from the row's bottom edge.
QRect in_row(int x, int y, int w, int h) {
    return frame_from_bottom_up(QRect(x, y, w, h), ROW_VIEW_H);
}

// The desktop's trash icon; the toolkit's default theme (hicolor) has none, so the common
// desktop theme is tried after it. Null when neither has one.
QIcon trash_icon() {
    // Built once per process; later calls reuse it, so the theme swap below happens at most once.
    static const QIcon icon = [] {
        QIcon found = QIcon::fromTheme("user-trash-symbolic", QIcon::fromTheme("user-trash"));
        // The theme is switched only when the current one has neither icon and is not already
        // Adwaita.
        if (found.isNull() && QIcon::themeName() != "Adwaita") {
            const QString theme = QIcon::themeName();
            QIcon::setThemeName("Adwaita");
            found = QIcon::fromTheme("user-trash-symbolic", QIcon::fromTheme("user-trash"));
            // Keep the icon's pixels, then give the process its theme back.
            if (!found.isNull()) found = QIcon(found.pixmap(QSize(32, 32)));
            QIcon::setThemeName(theme);
        }
        return found;
    }();
    return icon;
}

// A row's card: the control background with rounded corners.
class RowView : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    // Only the rounded background is painted; the labels and buttons draw over it.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(palette().color(QPalette::Base));
        p.drawRoundedRect(QRectF(rect()), 6, 6);
    }
};

// Transparent over the row's labels: a double-click calls back, single clicks do nothing.
class _RowClickRecognizer : public QWidget {
  public:
    _RowClickRecognizer(QWidget* parent, std::function<void()> callback)
        : QWidget(parent), callback_(std::move(callback)) {}

  protected:
    // Accepted so the double-click goes no further, and a throwing callback is logged rather than
    // left to escape Qt's event dispatch.
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        event->accept();
        try {
            callback_();
        } catch (...) {
            log_line("[history] row dbl-click error: " + describe_current_exception());
        }
    }

  private:
    std::function<void()> callback_;
};

}  // namespace

std::string _history_meta_line(const HistoryEntry& entry) {
    // For example, a duration of 12.34 shows as "12.3s" after the timestamp and separator.
    return entry.timestamp + "  \u00b7  " + fixed_decimals(entry.duration_sec, 1) + "s";
}

void _set_clipboard(const std::string& text) {
    platform().set_clipboard_text(text);
}

QWidget* _history_row(const HistoryEntry& entry, std::function<void(const std::string&)> on_delete,
                      QWidget* parent) {
    auto* row = new RowView(parent);
    row->resize(ROW_W, ROW_VIEW_H);
    const QString meta = QString::fromStdString(_history_meta_line(entry));
    const QString text = QString::fromStdString(entry.text);
    row->setAccessibleName(meta);

    QLabel* meta_label = _secondary_label(meta, 11);
    meta_label->setParent(row);
    meta_label->setGeometry(in_row(10, 32, 360, 16));

    // One line, cut at the tail with an ellipsis.
    QLabel* preview = _label(text.isEmpty() ? QString("(empty)") : text, LabelStyle{false, {}, 12});
    preview->setParent(row);
    preview->setGeometry(in_row(10, 6, 458, 20));
    // Runs of whitespace, newlines included, become one space before eliding to the label's 458
    // pixels, so "a\n\n b" previews as "a b".
    QString one_line = preview->text();
    one_line.replace(QRegularExpression("\\s+"), " ");
    preview->setText(preview->fontMetrics().elidedText(one_line, Qt::ElideRight, 458));

    // The lambda holds its own copy of the text, so Copy does not depend on entries_ staying
    // unchanged.
    QPushButton* copy = _button("Copy", [text = entry.text] { _set_clipboard(text); });
    copy->setParent(row);
    copy->setAccessibleDescription("Copy this transcription");
    copy->setGeometry(in_row(468, 12, 60, 26));

    auto* remove = new QPushButton(row);
    const QIcon icon = trash_icon();
    // Without a theme icon the button falls back to a wastebasket character.
    if (icon.isNull())
        remove->setText("\U0001F5D1");
    else
        remove->setIcon(icon);
    remove->setAccessibleName("Delete");
    remove->setToolTip("Delete this transcription");
    remove->setAccessibleDescription("Delete this transcription");
    remove->setGeometry(in_row(534, 10, 36, 30));
    on_action(remove, [id = entry.id, on_delete = std::move(on_delete)](QAbstractButton*) {
        on_delete(id);
    });

    // Added last, so it lies above the labels.
    auto* catcher = new _RowClickRecognizer(row, [entry] { _open_transcript_window(entry); });
    catcher->setGeometry(in_row(10, 6, 458, 44));
    catcher->setAccessibleName("Open the full text");
    catcher->setAccessibleDescription("Double-click to open the full, editable text");
    return row;
}

QWidget* _open_transcript_window(const HistoryEntry& entry) {
    // No parent, so it stays open independently; WA_DeleteOnClose frees it on close, after which
    // the returned pointer dangles.
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    const QString title = QString::fromStdString("Transcript \u2014 " + entry.timestamp + " (" +
                                                 fixed_decimals(entry.duration_sec, 1) + "s)");
    window->setWindowTitle(title);
    window->setAccessibleName(title);
    window->resize(TRANSCRIPT_W, TRANSCRIPT_H);
    window->setMinimumSize(300, 200);

    // Placed from the bottom, as in the row; the text grows with the window.
    auto* text = new QPlainTextEdit(QString::fromStdString(entry.text), window);
    text->setAccessibleName("Transcript text");
    QFont font = text->font();
    font.setPixelSize(13);
    text->setFont(font);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    QPushButton* copy_all =
        _button("Copy all", [text] { _set_clipboard(text->toPlainText().toStdString()); });
    copy_all->setParent(window);
    QPushButton* close = _button(
        "Close", [window] { window->close(); }, /*primary=*/true);
    close->setParent(window);

    // The layout follows the window's size: text 16 in from the sides and 56 above the bottom.
    struct Layout : QObject {
        QWidget *window, *text, *copy_all, *close;
        // Parented to the window, so it is deleted with it.
        Layout(QWidget* w, QWidget* t, QWidget* c, QWidget* x)
            : QObject(w), window(w), text(t), copy_all(c), close(x) {
            window->installEventFilter(this);
        }
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Resize) place();
            // Returning false lets the window handle its own resize as well.
            return false;
        }
        void place() {
            const int w = window->width(), h = window->height();
            // At the initial 540 × 380 the text is 508 wide and 300 tall.
            text->setGeometry(frame_from_bottom_up(QRect(16, 56, w - 32, h - 80), h));
            copy_all->setGeometry(frame_from_bottom_up(QRect(16, 14, 100, 28), h));
            close->setGeometry(frame_from_bottom_up(QRect(w - 116, 14, 100, 28), h));
        }
    };
    (new Layout(window, text, copy_all, close))->place();

    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

// setWidget makes the scroll area own document_; each scroll-bar move calls materialize.
HistoryList::HistoryList(HistoryStore& history, QWidget* parent)
    : QScrollArea(parent), history_(history), document_(new QWidget) {
    setAccessibleName("Recent transcriptions");
    setFrameShape(QFrame::StyledPanel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    document_->resize(TAB_INNER_W, LIST_H);
    document_->setAccessibleName("Transcriptions");
    setWidget(document_);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { materialize(); });
}

void HistoryList::refresh_rows() {
    // Every row and the empty label go before entries_ is replaced, so no widget stays indexed
    // against an older list.
    for (auto& [index, row] : rows_) delete row;
    rows_.clear();
    delete empty_label_;
    empty_label_ = nullptr;

    entries_ = history_.all();
    if (entries_.empty()) {
        // With no entries the document is 40 tall and shows only the label; rows_ stays empty, so
        // materialize returns at once.
        document_->resize(TAB_INNER_W, 40);
        empty_label_ = _secondary_label("No history yet. Record something with the hotkey.", 13);
        empty_label_->setParent(document_);
        empty_label_->setGeometry(frame_from_bottom_up(QRect(10, 10, 578, 20), 40));
        empty_label_->show();
        return;
    }
    // Ten entries give 568; two give 120, raised to the 240 minimum.
    const int height = std::max(LIST_H, int(entries_.size()) * ROW_H + 8);
    document_->resize(TAB_INNER_W, height);
    // setValue emits valueChanged only when the value changes, so materialize is also called
    // directly for a list already at the top.
    verticalScrollBar()->setValue(0);  // the top, where the newest is
    materialize();
}

void HistoryList::materialize() {
    if (entries_.empty()) return;
    const int top = verticalScrollBar()->value();
    // The viewport's height is taken as at least LIST_H, so a full list's worth is built before
    // the viewport has its size.
    const int bottom = top + std::max(viewport()->height(), LIST_H);
    const int last_index = int(entries_.size()) - 1;
    // Example: scrolled to 560 with a 240-tall viewport, bottom is 800, so first is 560/56 − 4 = 6
    // and last is 800/56 + 4 = 18, capped at the last index: 13 rows.
    const size_t first = size_t(std::max(0, top / ROW_H - ROW_OVERSCAN));
    const size_t last = size_t(std::min(last_index, bottom / ROW_H + ROW_OVERSCAN));

    // Rows outside the new window are deleted and erased while iterating.
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (it->first < first || it->first > last) {
            delete it->second;
            it = rows_.erase(it);
        } else {
            ++it;
        }
    }
    const int height = document_->height();
    for (size_t i = first; i <= last; ++i) {
        // Rows that already exist are kept as they are.
        if (rows_.count(i)) continue;
        QWidget* row = _history_row(
            entries_[i], [this](const std::string& id) { _handle_delete(id); }, document_);
        // Entry i's bottom edge is h - (i + 1) * 56 from the document's bottom.
        row->setGeometry(frame_from_bottom_up(
            QRect(ROW_X, height - int(i + 1) * ROW_H, ROW_W, ROW_VIEW_H), height));
        row->show();
        rows_[i] = row;
    }
    // Reading order (the accessibility tree) follows the rows, newest first.
    for (auto& [index, row] : rows_) row->raise();
}

void HistoryList::_handle_delete(const std::string& id) {
    // Later, so that the button's action returns before its own row is torn down; the store's
    // listener then rebuilds the list.
    HistoryStore* store = &history_;
    // Only the store's address and a copy of id are captured, not the list.
    post_to_main([store, id] { run_action([&] { store->delete_entry(id); }); });
}

void HistoryList::resizeEvent(QResizeEvent* event) {
    // The base runs first so the viewport has its new height before materialize reads it.
    QScrollArea::resizeEvent(event);
    materialize();
}

int HistoryList::document_height() const {
    return document_->height();
}

std::map<size_t, int> HistoryList::row_tops() const {
    std::map<size_t, int> tops;
    // Tops are reported only for rows that exist now, keyed by entry index.
    for (const auto& [index, row] : rows_) tops[index] = row->y();
    return tops;
}

QWidget* HistoryList::row(size_t index) const {
    const auto found = rows_.find(index);
    return found == rows_.end() ? nullptr : found->second;
}

}  // namespace quillora::settings
