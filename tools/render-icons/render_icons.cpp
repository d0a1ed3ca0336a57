// Renders the application's SVG icon into the PNG sizes of the hicolor theme, for trays and
// menus that ask for a raster icon:
//   render-icons ICON.svg OUT_DIR NAME SIZE...
// writes OUT_DIR/<SIZE>x<SIZE>/apps/NAME.png for each size.
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fputs("usage: render-icons ICON.svg OUT_DIR NAME SIZE...\n", stderr);
        return 2;
    }
    QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
    if (!svg.isValid()) {
        std::fprintf(stderr, "render-icons: cannot read %s\n", argv[1]);
        return 1;
    }
    for (int i = 4; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size <= 0) {
            std::fprintf(stderr, "render-icons: not a size: %s\n", argv[i]);
            return 2;
        }
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        svg.render(&painter);
        painter.end();
        const std::string dir = std::string(argv[2]) + "/" + std::to_string(size) + "x" +
                                std::to_string(size) + "/apps";
        std::filesystem::create_directories(dir);
        const std::string path = dir + "/" + argv[3] + ".png";
        if (!image.save(QString::fromStdString(path), "PNG")) {
            std::fprintf(stderr, "render-icons: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
