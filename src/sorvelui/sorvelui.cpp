// sorvelui/sorvelui.cpp: the form's widgets, their texts and the name check on
// each click. See sorvelui.h; the program entry (src/main.cpp) and the window
// tests make the form.
#include "sorvelui/sorvelui.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QRect>
#include <QString>
#include <QVector>

#include <string_view>

#include "sorvelshe/sorvelshe.h"

namespace {

// The source is UTF-8 and so is the execution character set.
constexpr std::string_view rejection = "好小子竟敢夏季而乱输入";

// Code points, not UTF-16 units: a character beyond U+FFFF is one character.
bool passes(const QVector<uint>& name) {
  return name.size() > 1 && name.size() < 5 && name.last() >= 0x4E00 && name.last() <= 0x9FA5;
}

// A new child of the window, set up in the form's order: geometry, then a
// default font at `pointSize` (none when 0), then the object name.
template <typename Widget>
Widget* place(QMainWindow* window, const QRect& geometry, int pointSize, const char* objectName) {
  auto* widget = new Widget(window);
  widget->setGeometry(geometry);
  if (pointSize > 0) {
    QFont font;
    font.setPointSize(pointSize);
    widget->setFont(font);
  }
  widget->setObjectName(QString::fromUtf8(objectName));
  return widget;
}

}  // namespace

void Ui_Form::setupUi(QMainWindow* Form) {
  Form->setObjectName(QString::fromUtf8("Form"));
  Form->resize(619, 417);
  label = place<QLabel>(Form, QRect(250, 20, 151, 41), 24, "label");
  lineEdit = place<QLineEdit>(Form, QRect(200, 70, 211, 41), 18, "lineEdit");
  label_2 = place<QLabel>(Form, QRect(90, 70, 81, 41), 24, "label_2");
  pushButton = place<QPushButton>(Form, QRect(450, 80, 113, 32), 0, "pushButton");
  // Screen readers name the field after its label and relate the two; the
  // text holds no '&', so no shortcut comes with it and nothing visible changes.
  label_2->setBuddy(lineEdit);
  // The button is the connection's context: once it is gone, no click can
  // reach a form that may be gone as well.
  QObject::connect(pushButton, &QPushButton::clicked, pushButton, [this] { begin(); });

  retranslateUi(Form);
}

void Ui_Form::retranslateUi(QMainWindow* Form) {
  Form->setWindowTitle(QCoreApplication::translate("Form", "Kestrun", nullptr));
  label->setText(QCoreApplication::translate("Form", "Sorvel", nullptr));
  label_2->setText(QCoreApplication::translate("Form", "Name：", nullptr));
  pushButton->setText(QCoreApplication::translate("Form", "开始", nullptr));
}

void Ui_Form::begin() {
  // The crawl's own console, so that both kinds of line keep their order and
  // obey the same rule; the bytes are UTF-8, whatever the locale.
  const sorvelshe::Console console = sorvelshe::Console::standardOutput();
  // Nothing may leave a slot: an exception thrown through Qt's event delivery
  // ends the program, and the window must stay usable.
  try {
    const QString text = lineEdit->text();
    const QVector<uint> name = text.toUcs4();
    if (passes(name)) {
      const QByteArray utf8 = text.toUtf8();
      console.printLine(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
      console.printLine(QByteArray::number(name.size()).toStdString());
      sorvelshe::main();
      return;
    }
  } catch (...) {
    // Whatever failed, the answer is the one message below.
  }
  console.printLine(rejection);
}
