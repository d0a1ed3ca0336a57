#pragma once
// One QApplication per test process, on the offscreen platform unless the test set another.
#include <QApplication>
#include <cstdlib>

namespace quillora::test {

inline QApplication& gui_app() {
    static int argc = 1;
    static char name[] = "overlay_tests";
    static char* argv[] = {name, nullptr};
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication* app = new QApplication(argc, argv);  // lives until the process ends
    return *app;
}

}  // namespace quillora::test
