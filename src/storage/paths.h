#pragma once
// Where Quillora keeps its data. Computed at each call from the environment of the process,
// so a test that points HOME or XDG_DATA_HOME elsewhere gets its own data folder.
#include <filesystem>

namespace quillora {

// ~/Library/Application Support/Sayvane on macOS; $XDG_DATA_HOME/Sayvane
// (default ~/.local/share/Sayvane) elsewhere.
std::filesystem::path app_support_dir();
std::filesystem::path config_path();      // data folder / config.json
std::filesystem::path history_path();     // data folder / history.json
std::filesystem::path recordings_dir();   // data folder / recordings
// data folder / recordings / failed: recordings crash recovery gave up on, as WAV files
std::filesystem::path failed_recordings_dir();
std::filesystem::path pending_dir();      // data folder / pending
std::filesystem::path heartbeat_path();   // data folder / heartbeat
std::filesystem::path models_dir();       // data folder / whisper_models

}  // namespace quillora
