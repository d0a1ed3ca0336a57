#pragma once
// The History tab's list of dictations, newest first: one row per entry with its time and
// duration, a one-line preview, Copy and Delete, and a double-click that opens the full text in a
// transcript window.
//
// The document is as tall as every row together, but rows exist only for the entries in and
// near the visible part; scrolling makes the others as they come into view. So a rebuild costs
// the same for 1,000 entries as for ten, and the main thread stays smooth with a long history.
//
// Main thread only.
#include <QScrollArea>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "storage/history.h"

class QLabel;

namespace quillora::settings {

inline constexpr int ROW_H = 56;        // vertical pitch of the rows
inline constexpr int ROW_W = 598;       // TAB_INNER_W - 30
inline constexpr int LIST_H = 240;      // the list's height and the document's least height
inline constexpr int ROW_OVERSCAN = 4;  // rows kept beyond each edge of the visible part

// "{timestamp}  ·  {duration}s", the duration with one decimal.
std::string _history_meta_line(const HistoryEntry& entry);

// One row, 598 × 52. on_delete is called with the entry's id.
QWidget* _history_row(const HistoryEntry& entry, std::function<void(const std::string&)> on_delete,
                      QWidget* parent = nullptr);

// Opens a new, independent window with the entry's full, editable text; edits are never written
// back. Returns the window (it deletes itself when closed).
QWidget* _open_transcript_window(const HistoryEntry& entry);

// Clears the clipboard and puts text on it.
void _set_clipboard(const std::string& text);

class HistoryList : public QScrollArea {
  public:
    explicit HistoryList(HistoryStore& history, QWidget* parent = nullptr);

    // Takes the entries afresh from the store and shows them from the top.
    void refresh_rows();

    // What the list shows, for tests: the document's height, and the entry index of each row
    // that exists now with its top edge in the document.
    int document_height() const;
    std::map<size_t, int> row_tops() const;
    // The row of entry index, or null when it does not exist now.
    QWidget* row(size_t index) const;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    // Makes the rows in and near view and drops the others.
    void materialize();
    void _handle_delete(const std::string& id);

    HistoryStore& history_;
    QWidget* document_;
    QLabel* empty_label_ = nullptr;
    std::vector<HistoryEntry> entries_;
    std::map<size_t, QWidget*> rows_;
};

}  // namespace quillora::settings
