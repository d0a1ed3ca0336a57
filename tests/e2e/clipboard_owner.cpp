// Another program's copy: puts a text on the clipboard and, when given, an image (written to a
// PNG file too, for comparing) beside it and a text on PRIMARY; prints "ready" once it owns them
// and serves them until it is ended.
//   clipboard_owner TEXT [PNG_FILE PRIMARY_TEXT]
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2 && argc != 4) return 2;
    auto* data = new QMimeData;
    data->setText(QString::fromLocal8Bit(argv[1]));
    if (argc == 4) {
        QImage image(12, 8, QImage::Format_RGB32);
        image.fill(qRgb(200, 40, 20));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        QFile out(QString::fromLocal8Bit(argv[2]));
        if (!out.open(QIODevice::WriteOnly) || out.write(png) != png.size()) return 1;
        out.close();
        data->setData("image/png", png);
        QApplication::clipboard()->setText(QString::fromLocal8Bit(argv[3]), QClipboard::Selection);
    }
    QApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    QTimer::singleShot(0, [] {
        std::printf("ready\n");
        std::fflush(stdout);
    });
    return app.exec();
}
