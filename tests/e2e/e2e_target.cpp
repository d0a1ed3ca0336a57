// The window a dictation is pasted into: a line edit that saves its whole text to a file on
// every change (replaced whole, so a reader never sees half a write) and prints its window id
// once it is shown. With a third argument, a slow application: a paste key asks the clipboard
// for its text only that many milliseconds later.
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSaveFile>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

namespace {

class SlowPasteEdit : public QLineEdit {
  public:
    explicit SlowPasteEdit(int delay_ms) : delay_ms_(delay_ms) {}

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (delay_ms_ <= 0 || !event->matches(QKeySequence::Paste)) {
            QLineEdit::keyPressEvent(event);
            return;
        }
        QTimer::singleShot(delay_ms_, this, [this] { insert(QApplication::clipboard()->text()); });
    }

  private:
    int delay_ms_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 3) return 2;
    const QString text_file = QString::fromLocal8Bit(argv[1]);
    SlowPasteEdit edit(argc > 3 ? std::atoi(argv[3]) : 0);
    edit.setWindowTitle(QString::fromLocal8Bit(argv[2]));
    QObject::connect(&edit, &QLineEdit::textChanged, [&](const QString& text) {
        QSaveFile out(text_file);
        if (out.open(QIODevice::WriteOnly)) {
            out.write(text.toUtf8());
            out.commit();
        }
    });
    edit.resize(600, 40);
    edit.move(100, 200);
    edit.show();
    QTimer::singleShot(0, [&] {
        std::printf("%llu\n", static_cast<unsigned long long>(edit.winId()));
        std::fflush(stdout);
    });
    return app.exec();
}
