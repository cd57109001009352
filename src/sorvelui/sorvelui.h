// sorvelui: the window and the name check.
//
// Fills the program's one window: a title label, a field for a name, a
// "Name：" label and a start button, at fixed places. A click on the button
// checks the typed name; a name of 2 to 4 characters whose last character lies
// in U+4E00..U+9FA5 is printed with its length and then the whole forum crawl
// (sorvelshe::main) runs inside the click, so the window answers again only
// once every list page was tried. Any other name, and any failure on the way,
// prints "好小子竟敢夏季而乱输入" once. Everything goes to standard output as
// UTF-8 lines, flushed one by one, whatever the locale; a terminal sees no
// control character that a typed name may hold (sorvelshe::Console).
//
// The program entry (src/main.cpp) makes one Ui_Form for its main window and
// keeps it until the process ends; the window tests drive the same object.
#pragma once

class QLabel;
class QLineEdit;
class QMainWindow;
class QPushButton;

class Ui_Form {
 public:
  Ui_Form() = default;
  // The click is wired to this very object, so a copy would answer for nothing.
  Ui_Form(const Ui_Form&) = delete;
  Ui_Form& operator=(const Ui_Form&) = delete;

  // The widgets, children of the window given to setupUi, which owns them.
  QLabel* label = nullptr;
  QLineEdit* lineEdit = nullptr;
  QLabel* label_2 = nullptr;
  QPushButton* pushButton = nullptr;

  // Builds the window's contents in their fixed order, makes label_2 the label
  // of lineEdit for screen readers, and wires the button's click to begin().
  void setupUi(QMainWindow* Form);

  // Sets the window title and the widget texts through QCoreApplication::translate, context "Form".
  void retranslateUi(QMainWindow* Form);

  // Checks the typed name: prints it, its length and the crawl, or else the rejection message.
  void begin();
};
