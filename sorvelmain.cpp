// The program entry: one window, one form, and Qt's event loop until the window closes.
#include <QApplication>
#include <QMainWindow>

#include "sorvelui.h"

int main(int argc, char* argv[]) {
  // Qt takes its own options (-platform, -style, ...) from the command line;
  // the program defines none of its own.
  QApplication application(argc, argv);
  QMainWindow window;
  Ui_Form form;
  form.setupUi(&window);
  window.show();
  return application.exec();
}
