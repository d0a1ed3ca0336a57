// A window for the X11 tests to paste into: a line edit that writes its whole text to a file
// on every change and appends one line per key press it receives ("S ctrl+shift"), and prints
// its window id once it is shown. Given a fourth argument, it also writes the clipboard's text to
// that file whenever it changes (a Wayland client sees it only while it has the focus).
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSaveFile>
#include <QTimer>
#include <cstdio>

namespace {

class Target : public QLineEdit {
  public:
    Target(QString text_file, QString keys_file)
        : text_file_(std::move(text_file)), keys_file_(std::move(keys_file)) {
        connect(this, &QLineEdit::textChanged, this, [this](const QString& text) {
            QSaveFile out(text_file_);  // replaced whole, so a reader never sees half a write
            if (out.open(QIODevice::WriteOnly)) {
                out.write(text.toUtf8());
                out.commit();
            }
        });
    }

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        QString mods;
        if (event->modifiers() & Qt::ControlModifier) mods += "ctrl+";
        if (event->modifiers() & Qt::ShiftModifier) mods += "shift+";
        if (event->modifiers() & Qt::AltModifier) mods += "alt+";
        mods.chop(1);
        QFile keys(keys_file_);
        if (keys.open(QIODevice::Append)) {
            keys.write((QKeySequence(event->key()).toString() + " " + mods + "\n").toUtf8());
            keys.close();
        }
        QLineEdit::keyPressEvent(event);
    }

  private:
    QString text_file_, keys_file_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 4) return 2;
    Target target(argv[1], argv[2]);
    target.setWindowTitle(argv[3]);
    target.resize(400, 40);
    target.show();
    // Looked at every 100 ms: Qt does not report every offer a Wayland compositor makes.
    QTimer clipboard_poll;
    QString clipboard_seen;
    if (argc > 4) {
        const QString clipboard_file = argv[4];
        QObject::connect(&clipboard_poll, &QTimer::timeout, [&, clipboard_file] {
            const QString text = QGuiApplication::clipboard()->text();
            if (text == clipboard_seen) return;
            clipboard_seen = text;
            QSaveFile out(clipboard_file);
            if (out.open(QIODevice::WriteOnly)) {
                out.write(text.toUtf8());
                out.commit();
            }
        });
        clipboard_poll.start(100);
    }
    QTimer::singleShot(0, [&] {
        std::printf("%llu\n", static_cast<unsigned long long>(target.winId()));
        std::fflush(stdout);
    });
    return app.exec();
}
