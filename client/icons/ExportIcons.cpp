// ferrolin-icons: writes the program's icon as hicolor theme pictures for the desktop's menu, drawn
// by the same code as the window and tray icon so the two never drift apart.
//
//   ferrolin-icons <theme folder> <name> <size>...   →  <theme
//   folder>/<size>x<size>/apps/<name>.png
//
// Runs at build time without a display (offscreen platform).
#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <cstdio>

#include "client/Skin.h"

namespace {

// The icon centred on a transparent square, as themes expect.
QImage SquareIcon(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const QPixmap picture = ferrolin::skin::AppIcon().pixmap(QSize(size, size));
  const QPixmap scaled = picture.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QPainter painter(&image);
  painter.drawPixmap((size - scaled.width()) / 2, (size - scaled.height()) / 2, scaled);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: ferrolin-icons <theme folder> <name> <size>...\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  const QString theme = QString::fromLocal8Bit(argv[1]);
  const QString name = QString::fromLocal8Bit(argv[2]);
  for (int i = 3; i < argc; ++i) {
    const int size = QByteArray(argv[i]).toInt();
    const QString folder = QStringLiteral("%1/%2x%2/apps").arg(theme).arg(size);
    const QString file = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    if (size <= 0 || !QDir().mkpath(folder) || !SquareIcon(size).save(file)) {
      std::fprintf(stderr, "ferrolin-icons: cannot write %s\n", qPrintable(file));
      return 1;
    }
  }
  return 0;
}
