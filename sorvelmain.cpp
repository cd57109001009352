// The program entry: one window, one form, and Qt's event loop until the window closes.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>

#include <cerrno>
#include <cstdlib>

#include "sorvelui.h"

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

}  // namespace

int main(int argc, char* argv[]) {
  if (!openStandardDescriptors()) {
    return EXIT_FAILURE;
  }
  // Qt takes its own options (-platform, -style, ...) from the command line;
  // the program defines none of its own.
  QApplication application(argc, argv);
  QMainWindow window;
  Ui_Form form;
  form.setupUi(&window);
  window.show();
  return application.exec();
}
