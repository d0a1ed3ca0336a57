#pragma once
// The real executable started as a transcription worker, driven over its pipes.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/json.h"
#include "util/subprocess.h"

namespace quillora::test {

// Places the synthetic fixture model in models_folder as a finished download of name's
// repository (refs/main and a snapshot whose files link to the fixture).
void place_fixture_model(const std::filesystem::path& models_folder, const std::string& name);

class WorkerProcess {
  public:
    // Starts bin/quillora --transcription-worker [name] with extra_env, offline (HF_HUB_OFFLINE=1)
    // unless extra_env says otherwise.
    explicit WorkerProcess(const std::optional<std::string>& name,
                           std::vector<std::string> extra_env = {});
    ~WorkerProcess();  // ends the process if it still runs

    // A file's "progress" and "segment" events are passed over by the readers below unless
    // this is set.
    bool keep_file_events = false;

    void send(const std::string& line);
    void send_json(const Json& command) { send(dump_ascii_line(command)); }
    // The next line of the protocol channel, or nothing at its end or after the timeout.
    std::optional<std::string> read_line(std::chrono::seconds timeout = std::chrono::seconds(120));
    std::optional<Json> read_json(std::chrono::seconds timeout = std::chrono::seconds(120));
    void close_stdin() { process_.close_stdin(); }
    // Closes our end of the protocol channel, as a resident process that went away would.
    void close_protocol_channel();
    // Exit status, waiting at most the timeout (nothing when it still runs).
    std::optional<int> wait_exit(std::chrono::seconds timeout = std::chrono::seconds(120));
    bool running() { return process_.running(); }
    std::string stderr_text() const;

  private:
    Subprocess process_;
    std::string pending_;
    std::thread stderr_reader_;
    mutable std::mutex mutex_;
    std::string stderr_;
};

}  // namespace quillora::test
