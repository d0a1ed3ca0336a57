#pragma once
// The Personalization tab's corrections: what the recogniser writes (heard) and what to write
// instead, added from two fields and removed from a list, and the spoken layout words switch.
// Every change is saved at once.
//
// Main thread only.
#include <QWidget>
#include <vector>

#include "storage/corrections.h"

class QCheckBox;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace quillora {
class Config;
}

namespace quillora::settings {

class CorrectionsEditor : public QWidget {
  public:
    explicit CorrectionsEditor(Config& config, int width, QWidget* parent = nullptr);

    // Shows the saved list and switch again (after a pasted block changed them).
    void reload();
    // The entry for heard is added, or its replacement changed when it is listed already.
    void add(const Replacement& replacement);
    void remove_selected();

  private:
    void save();
    void show_list();

    Config& config_;
    std::vector<Replacement> list_;
    QLineEdit* heard_ = nullptr;
    QLineEdit* written_ = nullptr;
    QListWidget* view_ = nullptr;
    QPushButton* remove_ = nullptr;
    QCheckBox* layout_words_ = nullptr;
};

}  // namespace quillora::settings
