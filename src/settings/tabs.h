#pragma once
// The builders of the settings window's tabs, one file each; see settings_window.h for what a
// builder is given and must do.
#include <QWidget>
#include <string>
#include <vector>

#include "settings/settings_window.h"

namespace quillora {
struct FileResult;
}

namespace quillora::settings {

QWidget* _general_tab(TabContext& ctx);          // general_tab.cpp (with model_selector.cpp)
QWidget* _transcription_tab(TabContext& ctx);    // transcription_tab.cpp
QWidget* _personalization_tab(TabContext& ctx);  // personalization_tab.cpp
QWidget* _history_tab(TabContext& ctx);          // history_tab.cpp
QWidget* _about_tab(TabContext& ctx);            // about_tab.cpp

// One file's block in the Transcription tab's output (transcription_tab.cpp).
std::string _result_block(const FileResult& result);

// What the ticked languages (codes) mean for detection, shown under "Languages I dictate in"
// (personalization_tab.cpp).
std::string _languages_summary(const std::vector<std::string>& codes);

}  // namespace quillora::settings
