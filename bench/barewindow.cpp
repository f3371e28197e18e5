// Benchmark floor, never part of the program: a bare Qt window with the program's picture
// and settings (no OpenGL, the same size, place, title and style sheet), and nothing else.
// Q or Escape closes it and the process ends, as the program does when idle.
//   barewindow BACKGROUND.jpg
#include <QApplication>
#include <QDesktopWidget>
#include <QKeyEvent>
#include <QMainWindow>
#include <QScreen>
#include <QStyle>
#include <cmath>
#include <cstdio>

namespace {

class Window : public QMainWindow {
protected:
    void keyPressEvent(QKeyEvent *event) override {
        if (event->key() == Qt::Key_Q || event->key() == Qt::Key_Escape)
            close();
    }
};

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: barewindow BACKGROUND.jpg\n", stderr);
        return 64;
    }
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    QApplication app(argc, argv);
    Window window;
    window.setCentralWidget(new QWidget(&window));
    window.setStyleSheet(QStringLiteral("QMainWindow { border-image:url(\"%1\") 0 0 0 0 "
                                        "stretch stretch; }")
                             .arg(QString::fromLocal8Bit(argv[1])));
    const double s = QApplication::desktop()->logicalDpiX() / 96.0;
    const QSize size(static_cast<int>(665 * s), static_cast<int>(517 * s));
    window.setFixedSize(size);
    const QScreen *screen = QGuiApplication::primaryScreen();
    QRect placed = QStyle::alignedRect(Qt::LeftToRight, Qt::AlignHCenter | Qt::AlignTop, size,
                                       screen ? screen->geometry() : QRect());
    placed.translate(0, static_cast<int>(std::floor(50 * s + 0.5)));
    window.setGeometry(placed);
    window.setWindowTitle(QStringLiteral("Kelvane Firmware Upgrade Tool"));
    window.show();
    return QApplication::exec();
}
