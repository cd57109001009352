// src/main.cpp: the program entry. One window, one form (sorvelui), and Qt's
// event loop until the window closes.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QMainWindow>
#include <QString>

#include <cerrno>
#include <cstdlib>

#include "sorvelui/sorvelui.h"

namespace {

// A program started with standard input, output or error closed would hand
// that number to the next descriptor it opens, its X connection say, and then
// write its console lines into it. /dev/null takes every closed one first;
// false when it cannot.
bool openStandardDescriptors() {
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free number: this very one, since those below are open.
      if (::open("/dev/null", O_RDWR) != descriptor) {
        return false;
      }
    }
  }
  return true;
}

// The window's places and sizes are pixels of a 96-dpi screen. On a denser
// one (Xft.dpi, as desktops set it for 150 % or 200 %, or the X screen's own
// size) its fonts grow with the dpi and would no longer fit their places, so
// Qt draws the whole window, fonts included, dpi / 96 times as large.
// PassThrough keeps that factor as it is: rounded down, a 150 % screen would
// get fonts at 150 % in a layout at 100 %, cut as before; rounded up, a window
// at 200 %. At 96 dpi the factor is 1 and nothing changes. The user's own
// variables still apply as Qt documents them: QT_ENABLE_HIGHDPI_SCALING=0 turns
// the scaling off, QT_SCALE_FACTOR multiplies the factor,
// QT_SCREEN_SCALE_FACTORS replaces it, QT_SCALE_FACTOR_ROUNDING_POLICY wins
// over the policy set here.
void scaleWithTheScreen() {
  QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
      Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}

// The window draws with QPainter alone, yet Qt's X11 plug-in loads its GL
// integration as it connects, and with it the system's GL driver: Mesa's
// software driver brings LLVM, some 50 MiB resident and a slower start, and a
// broken driver prints errors or stops the start. A GL integration that the
// user chose still applies. Wayland is left as Qt has it: its plug-in loads
// its EGL buffer integration for this window too, but only with one does it
// draw the title bar that compositors such as GNOME's and weston leave to the
// program.
void drawWithoutOpenGL() {
  if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION")) {
    qputenv("QT_XCB_GL_INTEGRATION", "none");
  }
}

// The icon theme's "sorvel" where the theme has one that Qt can read (Qt reads
// the package's scalable one only with its SVG plug-in), else the program's
// own, rendered from sorvel.svg at build time in the sizes window managers ask
// for.
QIcon programIcon() {
  QIcon own;
  const QDir sizes(QStringLiteral(":/icons"));
  for (const QString& file : sizes.entryList(QDir::Files)) {
    own.addFile(sizes.filePath(file));
  }
  return QIcon::fromTheme(QStringLiteral("sorvel"), own);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (!openStandardDescriptors()) {
    return EXIT_FAILURE;
  }
  // Qt takes these only before the application object exists.
  scaleWithTheScreen();
  drawWithoutOpenGL();
  // Wayland compositors match the window to the menu entry sorvel.desktop by
  // this name (the window's app_id), whatever the executable is called.
  QGuiApplication::setDesktopFileName(QStringLiteral("sorvel"));
  // Qt takes its own options (-platform, -style, ...) from the command line;
  // the program defines none of its own.
  QApplication application(argc, argv);
  QApplication::setWindowIcon(programIcon());
  QMainWindow window;
  Ui_Form form;
  form.setupUi(&window);
  window.show();
  return application.exec();
}
