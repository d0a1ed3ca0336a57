#pragma once
// What the Launch at login switch does after writing the setting: bring the login item in line
// with the wish. Runs on a background thread; may block for seconds; logs its own failures.
namespace quillora::settings {

void set_login_item_enabled(bool wanted);

}  // namespace quillora::settings
