#include "core/watchdog.h"

#include <QTimer>
#include <cstdio>
#include <memory>

#include "storage/paths.h"

namespace quillora {
namespace {

struct Heartbeat {
    std::unique_ptr<QTimer> timer;
    std::filesystem::path path;
};

// The one repeating timer of the process, absent while stopped.
Heartbeat& heartbeat() {
    static Heartbeat h;
    return h;
}

// Errors are ignored without a word: the next beat tries again.
void beat(const std::filesystem::path& path) {
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fputc('1', f);
        std::fclose(f);
    }
}

}  // namespace

void start_heartbeat(double interval_sec, std::filesystem::path path) {
    auto& h = heartbeat();
    h.path = path.empty() ? heartbeat_path() : std::move(path);
    beat(h.path);
    h.timer = std::make_unique<QTimer>();
    h.timer->setInterval(static_cast<int>(interval_sec * 1000));
    QObject::connect(h.timer.get(), &QTimer::timeout, [p = h.path] { beat(p); });
    h.timer->start();
}

void stop_heartbeat() {
    auto& h = heartbeat();
    h.timer.reset();
    if (!h.path.empty()) {
        std::error_code ec;
        std::filesystem::remove(h.path, ec);
    }
}

}  // namespace quillora
