// Start-up: builds the program's window the way src/main.cpp does and prints
// CLOCK_MONOTONIC, in nanoseconds, once the window has been exposed and
// painted for the first time; then exits. bench/run takes the clock before it
// starts this process, so the difference covers loading, Qt's start and the
// first frame.
//
// Built twice: startup_bench shows the program's form; startup_bare_bench
// (SORVEL_BARE_WINDOW) shows an empty QMainWindow, the least any Qt Widgets
// program pays.
#include <time.h>

#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QObject>
#include <QTimer>

#include <cstdio>

#ifndef SORVEL_BARE_WINDOW
#include "sorvelui/sorvelui.h"
#endif

namespace {

// Waits for the window's first paint; once that paint is done, prints the clock and quits.
class FirstPaint : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !seen_) {
      seen_ = true;
      QTimer::singleShot(0, [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("%lld\n", static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
        std::fflush(stdout);
        QApplication::quit();
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool seen_ = false;
};

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QMainWindow window;
#ifndef SORVEL_BARE_WINDOW
  Ui_Form form;
  form.setupUi(&window);
#endif
  FirstPaint firstPaint;
  window.installEventFilter(&firstPaint);
  window.show();
  return application.exec();
}
