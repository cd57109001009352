// The window on real widgets, on Qt's offscreen platform: its layout, its
// texts and the glyphs the system's fonts draw them with, its keyboard order,
// what screen readers are told about it, and the name check driven the way a
// user drives it, by typing into the field and clicking the start button. A name that passes runs
// the real crawl, which reaches the loopback test forum through the proxy variable, in a fresh
// working directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QByteArray>
#include <QFont>
#include <QGlyphRun>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QRawFont>
#include <QStatusBar>
#include <QString>
#include <QTest>
#include <QTextLayout>
#include <QTranslator>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sorvelshe/sorvelshe.h"
#include "sorvelui/sorvelui.h"
#include "test_forum.h"

namespace {

using sorveltest::linesOf;

const std::string rejection = "好小子竟敢夏季而乱输入";

// A window set up by the form, shown and active, as the program has it.
struct ShownForm {
  ShownForm() {
    form.setupUi(&window);
    window.show();
    QApplication::setActiveWindow(&window);
    if (!QTest::qWaitForWindowActive(&window)) {
      throw std::runtime_error("the window did not become active");
    }
  }
  QMainWindow window;
  Ui_Form form;
};

// Types text into a widget one character at a time, as key presses carrying
// that character; a character beyond U+FFFF travels as its surrogate pair.
void typeInto(QWidget* widget, const QString& text) {
  for (const uint codePoint : text.toUcs4()) {
    QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString::fromUcs4(&codePoint, 1),
                        Qt::NoModifier);
  }
}

std::string utf8(const QString& text) {
  return text.toUtf8().toStdString();
}

// ---------------------------------------------------------------- the window

TEST(Window, IsLaidOutAsDrawn) {
  ShownForm shown;
  const Ui_Form& form = shown.form;
  const QMainWindow& window = shown.window;

  EXPECT_EQ(window.objectName(), "Form");
  EXPECT_EQ(window.size(), QSize(619, 417));
  EXPECT_EQ(window.windowTitle(), "Kestrun");
  EXPECT_EQ(window.centralWidget(), nullptr);
  EXPECT_EQ(window.menuWidget(), nullptr);
  EXPECT_EQ(window.findChild<QStatusBar*>(), nullptr);

  struct WidgetCase {
    const char* objectName;
    QWidget* (*member)(const Ui_Form&);
    const char* className;
    QRect geometry;
    int pointSize;  // 0: the application's font, untouched
    QString text;
  };
  const WidgetCase cases[] = {
      {"label", [](const Ui_Form& f) -> QWidget* { return f.label; }, "QLabel",
       QRect(250, 20, 151, 41), 24, "Sorvel"},
      {"lineEdit", [](const Ui_Form& f) -> QWidget* { return f.lineEdit; }, "QLineEdit",
       QRect(200, 70, 211, 41), 18, ""},
      {"label_2", [](const Ui_Form& f) -> QWidget* { return f.label_2; }, "QLabel",
       QRect(90, 70, 81, 41), 24, "Name\uFF1A"},
      {"pushButton", [](const Ui_Form& f) -> QWidget* { return f.pushButton; }, "QPushButton",
       QRect(450, 80, 113, 32), 0, "开始"},
  };

  // Direct child widgets of the window, in the order they were made.
  QList<QWidget*> children;
  for (QObject* child : window.children()) {
    if (child->isWidgetType()) {
      children.append(static_cast<QWidget*>(child));
    }
  }
  ASSERT_EQ(children.size(), int(std::size(cases))) << "the window holds the four widgets only";

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const WidgetCase& expected = cases[i];
    SCOPED_TRACE(expected.objectName);
    QWidget* widget = expected.member(form);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(children[int(i)], widget) << "created in this place";
    EXPECT_EQ(widget->objectName(), expected.objectName);
    EXPECT_STREQ(widget->metaObject()->className(), expected.className);
    EXPECT_EQ(widget->parentWidget(), &window);
    EXPECT_EQ(widget->geometry(), expected.geometry);
    if (expected.pointSize == 0) {
      EXPECT_FALSE(widget->testAttribute(Qt::WA_SetFont));
      EXPECT_EQ(widget->font(), QApplication::font(widget));
    } else {
      EXPECT_EQ(widget->font().pointSize(), expected.pointSize);
      EXPECT_EQ(widget->font().family(), QFont().family()) << "a default font, resized";
    }
    EXPECT_EQ(widget->property("text").toString(), expected.text);
  }

  // Fixed places: a larger window moves nothing.
  shown.window.resize(900, 700);
  for (const WidgetCase& expected : cases) {
    EXPECT_EQ(expected.member(form)->geometry(), expected.geometry) << expected.objectName;
  }
}

TEST(Window, TabGoesFromTheFieldToTheButtonWhichIsNoDefault) {
  ShownForm shown;
  shown.form.lineEdit->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), shown.form.lineEdit);
  QTest::keyClick(shown.form.lineEdit, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), shown.form.pushButton);
  QTest::keyClick(shown.form.pushButton, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), shown.form.lineEdit) << "the labels take no focus";

  EXPECT_FALSE(shown.form.pushButton->isDefault());
  EXPECT_FALSE(shown.form.pushButton->autoDefault());
}

// The object names of the widgets that stand in `relation` to `widget`, as
// its accessibility interface reports them.
std::vector<std::string> related(QObject* widget, QAccessible::Relation relation) {
  std::vector<std::string> names;
  for (const auto& [other, kind] :
       QAccessible::queryAccessibleInterface(widget)->relations(relation)) {
    names.push_back(other->object()->objectName().toStdString() +
                    (kind == relation ? "" : " (another relation)"));
  }
  return names;
}

// What a screen reader announces (AT-SPI reads it through Qt's accessibility
// interfaces): each widget's name and role, and the field labelled by "Name：".
TEST(Window, ScreenReadersNameEveryWidget) {
  ShownForm shown;
  const Ui_Form& form = shown.form;
  struct AccessibleCase {
    const char* what;
    QObject* object;
    QString name;
    QAccessible::Role role;
  };
  const AccessibleCase cases[] = {
      {"the window", &shown.window, "Kestrun", QAccessible::Window},
      {"label", form.label, "Sorvel", QAccessible::StaticText},
      {"lineEdit, named by its label", form.lineEdit, "Name\uFF1A", QAccessible::EditableText},
      {"label_2", form.label_2, "Name\uFF1A", QAccessible::StaticText},
      {"pushButton", form.pushButton, "开始", QAccessible::Button},
  };
  for (const AccessibleCase& expected : cases) {
    SCOPED_TRACE(expected.what);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(expected.object);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(utf8(accessible->text(QAccessible::Name)), utf8(expected.name));
    EXPECT_EQ(accessible->role(), expected.role);
  }

  // The field is labelled by label_2 (AT-SPI's labelled-by) and label_2 is
  // the field's label (label-for); no other widget labels or is labelled.
  using Names = std::vector<std::string>;
  EXPECT_EQ(related(form.lineEdit, QAccessible::Label), Names{"label_2"});
  EXPECT_EQ(related(form.label_2, QAccessible::Labelled), Names{"lineEdit"});
  EXPECT_EQ(related(form.lineEdit, QAccessible::Labelled), Names{});
  EXPECT_EQ(related(form.label_2, QAccessible::Label), Names{});
  for (QObject* other :
       {static_cast<QObject*>(form.label), static_cast<QObject*>(form.pushButton)}) {
    for (const QAccessible::Relation relation : {QAccessible::Label, QAccessible::Labelled}) {
      EXPECT_EQ(related(other, relation), Names{}) << other->objectName().toStdString();
    }
  }
}

// Answers every translation with the context and the source text it was asked
// for, so that each text shows which call set it.
class RevealingTranslator : public QTranslator {
 public:
  QString translate(const char* context, const char* sourceText, const char* = nullptr,
                    int = -1) const override {
    return QString::fromUtf8(context) + "|" + QString::fromUtf8(sourceText);
  }
  bool isEmpty() const override { return false; }
};

TEST(Window, EveryVisibleTextGoesThroughTranslationInTheFormContext) {
  ShownForm shown;
  RevealingTranslator translator;
  ASSERT_TRUE(QApplication::installTranslator(&translator));
  shown.form.retranslateUi(&shown.window);
  EXPECT_EQ(shown.window.windowTitle(), "Form|Kestrun");
  EXPECT_EQ(shown.form.label->text(), "Form|Sorvel");
  EXPECT_EQ(shown.form.label_2->text(), "Form|Name\uFF1A");
  EXPECT_EQ(shown.form.pushButton->text(), "Form|开始");
  EXPECT_EQ(shown.form.lineEdit->text(), "") << "the field has no text of its own";

  QApplication::removeTranslator(&translator);
  shown.form.retranslateUi(&shown.window);
  EXPECT_EQ(shown.window.windowTitle(), "Kestrun");
  EXPECT_EQ(shown.form.pushButton->text(), "开始");
}

// ---------------------------------------------------------------- the fonts

// The characters of `text` that Qt would draw with `font` as the box of a
// missing glyph, after its fallback to the system's other fonts: each named
// with its code point and the font that would draw it, as
// "开 (U+5F00) in DejaVu Sans". The text is laid out whole, as a widget draws it.
std::vector<std::string> charactersWithoutGlyphs(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  std::vector<std::string> missing;
  for (int at = 0; at < text.size();) {
    const char32_t codePoint = text.mid(at, 2).toUcs4().value(0);
    const int length = QChar::requiresSurrogates(codePoint) ? 2 : 1;
    const QList<QGlyphRun> runs = layout.glyphRuns(at, length);
    bool drawn = !runs.isEmpty();
    QStringList fonts;
    for (const QGlyphRun& run : runs) {
      const QVector<quint32> glyphs = run.glyphIndexes();
      // Glyph 0 is a font's .notdef, the box.
      drawn = drawn && !glyphs.isEmpty() && !glyphs.contains(0) &&
              run.rawFont().supportsCharacter(uint(codePoint));
      fonts << run.rawFont().familyName();
    }
    if (!drawn) {
      missing.push_back(utf8(text.mid(at, length)) + " (U+" +
                        utf8(QString::number(uint(codePoint), 16).toUpper()) + ") in " +
                        utf8(fonts.join(", ")));
    }
    at += length;
  }
  return missing;
}

// Every text of the window, and every name the check lets through as it is
// typed into the field, drawn with real glyphs by the fonts of this system.
TEST(Fonts, EveryTextOfTheWindowHasGlyphs) {
  ShownForm shown;
  const Ui_Form& form = shown.form;
  QString acceptedIdeographs;
  for (char32_t codePoint = 0x4E00; codePoint <= 0x9FA5; ++codePoint) {
    acceptedIdeographs += QChar(codePoint);
  }
  struct TextCase {
    const char* what;
    QString text;
    QFont font;
  };
  const TextCase cases[] = {
      {"the button", form.pushButton->text(), form.pushButton->font()},
      {"the label", form.label->text(), form.label->font()},
      {"the field's label", form.label_2->text(), form.label_2->font()},
      {"the window's title, in the application's font", shown.window.windowTitle(),
       QApplication::font()},
      {"a name typed into the field", "小明", form.lineEdit->font()},
      {"every ideograph the check accepts, U+4E00 to U+9FA5, in the field", acceptedIdeographs,
       form.lineEdit->font()},
  };
  for (const TextCase& textCase : cases) {
    SCOPED_TRACE(textCase.what);
    ASSERT_FALSE(textCase.text.isEmpty());
    const std::vector<std::string> missing = charactersWithoutGlyphs(textCase.text, textCase.font);
    EXPECT_TRUE(missing.empty()) << missing.size() << " characters without a glyph, the first "
                                 << (missing.empty() ? "" : missing.front()) << "; install a font "
                                 << "with Chinese characters (./install-deps.sh run)";
  }
}

// The check above, on a desktop whose only fonts are DejaVu's, as a Debian
// desktop installed in English has it: run in a child process whose
// fontconfig configuration has the system's rules but only DejaVu's directory
// (a cache of its own, and a home directory without fonts), it finds the
// button's two characters without glyphs, and the Latin letters drawn.
TEST(Fonts, WithOnlyDejaVuTheButtonHasNoGlyphs) {
  const std::filesystem::path dejaVu = "/usr/share/fonts/truetype/dejavu";
  ASSERT_TRUE(std::filesystem::exists(dejaVu / "DejaVuSans.ttf")) << "fonts-dejavu-core";
  sorveltest::TemporaryDirectory scratch;
  const std::filesystem::path configuration = scratch.path() / "fonts.conf";
  std::ofstream(configuration) << "<?xml version=\"1.0\"?>\n"
                               << "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                               << "<fontconfig>\n"
                               << "  <dir>" << dejaVu.string() << "</dir>\n"
                               << "  <cachedir>" << (scratch.path() / "cache").string()
                               << "</cachedir>\n"
                               << "  <include ignore_missing=\"yes\">/etc/fonts/conf.d</include>\n"
                               << "</fontconfig>\n";

  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  const auto at = [&](const char* name) {
    return QString::fromStdString((scratch.path() / name).string());
  };
  environment.insert("FONTCONFIG_FILE", at("fonts.conf"));
  environment.insert("HOME", at("home"));
  environment.insert("XDG_CONFIG_HOME", at("home/.config"));
  environment.insert("XDG_DATA_HOME", at("home/.local/share"));
  environment.insert("XDG_CACHE_HOME", at("home/.cache"));
  environment.remove("FONTCONFIG_PATH");
  environment.remove("FONTCONFIG_SYSROOT");
  QProcess child;
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=Fonts.EveryTextOfTheWindowHasGlyphs"});
  ASSERT_TRUE(child.waitForFinished(120'000)) << "the child did not end";
  const std::string output = child.readAll().toStdString();
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
  EXPECT_NE(child.exitCode(), 0) << output;
  for (const char* missing : {"开 (U+5F00) in DejaVu Sans", "the button"}) {
    EXPECT_NE(output.find(missing), std::string::npos) << missing << " in:\n" << output;
  }
  EXPECT_EQ(output.find("(U+53)"), std::string::npos) << "DejaVu draws the S of Sorvel:\n"
                                                      << output;
}

// ---------------------------------------------------------------- the name check

// What the test forum holds: list page 1 links one thread with one picture,
// on another host; every other list page is missing.
const std::string threadTitle = "春天的花";
const std::string pictureName = "flower.png";
const std::string pictureBytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe\r\n", 20);

enum class Action { Click, ClickTwice, Enter };

struct NameCase {
  const char* what;
  std::u32string name;
  Action action;
  const char* printedLength;  // nullptr: the name is refused
};

const NameCase nameCases[] = {
    {"empty", U"", Action::Click, nullptr},
    {"one ideograph", U"中", Action::Click, nullptr},
    {"two ideographs", U"中文", Action::Click, "2"},
    {"two Latin letters, then an ideograph", U"ab中", Action::Click, "3"},
    {"two ideographs, then a Latin letter", U"中文a", Action::Click, nullptr},
    {"digits before the ideograph", U"12中", Action::Click, "3"},
    {"four ideographs", U"春夏秋冬", Action::Click, "4"},
    {"five ideographs", U"春夏秋冬雪", Action::Click, nullptr},
    {"ends in U+4E00, the first of the range", U"名一", Action::Click, "2"},
    {"ends in U+9FA5, the last of the range", U"名\u9FA5", Action::Click, "2"},
    {"ends in U+4DFF, just before the range", U"名\u4DFF", Action::Click, nullptr},
    {"ends in U+9FA6, just after the range", U"名\u9FA6", Action::Click, nullptr},
    {"ends beyond U+FFFF", U"名\U00020000", Action::Click, nullptr},
    {"one character beyond U+FFFF, alone", U"\U00020000", Action::Click, nullptr},
    {"beyond U+FFFF, then an ideograph: two characters", U"\U00020000中", Action::Click, "2"},
    {"three beyond U+FFFF, then an ideograph: four characters", U"\U00020000\U00020001\U00020002中",
     Action::Click, "4"},
    {"four beyond U+FFFF, then an ideograph: five characters",
     U"\U00020000\U00020001\U00020002\U00020003中", Action::Click, nullptr},
    {"Enter in the field", U"中文", Action::Enter, nullptr},
    {"a second click crawls again from list page 1", U"再来", Action::ClickTwice, "2"},
};

// The requests of one whole crawl of the built-in forum, as the proxy sees them.
std::vector<std::string> oneCrawl() {
  const std::string forum = "http://" + sorvelshe::builtInSettings().forumHost + "/";
  std::vector<std::string> targets{forum + "forum-59-1.html", forum + "thread-8-1-1.html",
                                   "http://pictures.example/data/" + pictureName};
  for (int listPage = 2; listPage <= 1199; ++listPage) {
    targets.push_back(forum + "forum-59-" + std::to_string(listPage) + ".html");
  }
  return targets;
}

TEST(NameCheck, EachClickChecksTheTypedNameAndAPassingNameCrawls) {
  sorveltest::TestForum forum;
  forum.serveListPage(1, "<tbody><tr><th><a href=\"thread-8-1-1.html\" class=\"s xst\"><p>" +
                             threadTitle + "</p></a></th></tr></tbody>");
  forum.serve("/thread-8-1-1.html",
              {"<div><img id=\"aimg_1\" zoomfile=\"http://pictures.example/data/" + pictureName +
               "\" /></div>"});
  forum.serve("/data/" + pictureName, {pictureBytes});
  // Every request of the program goes to the forum, whatever host it names.
  ASSERT_EQ(::setenv("http_proxy", forum.address("").c_str(), 1), 0);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  // One window for every case: each click stands alone, and the window stays
  // usable after a refusal and after a crawl.
  ShownForm shown;
  const std::vector<std::string> crawl = oneCrawl();

  for (const NameCase& nameCase : nameCases) {
    SCOPED_TRACE(nameCase.what);
    const QString name = QString::fromStdU32String(nameCase.name);
    sorveltest::TemporaryDirectory workingDirectory;
    sorveltest::WorkingDirectory inside(workingDirectory.path());
    const std::size_t requestsBefore = forum.requests().size();

    shown.form.lineEdit->clear();
    shown.form.lineEdit->setFocus();
    typeInto(shown.form.lineEdit, name);
    ASSERT_EQ(shown.form.lineEdit->text(), name) << "typed as given";

    std::string output;
    {
      sorveltest::CapturedOutput captured(STDOUT_FILENO);
      switch (nameCase.action) {
        case Action::Click:
          QTest::mouseClick(shown.form.pushButton, Qt::LeftButton);
          break;
        case Action::ClickTwice:
          QTest::mouseClick(shown.form.pushButton, Qt::LeftButton);
          QTest::mouseClick(shown.form.pushButton, Qt::LeftButton);
          break;
        case Action::Enter:
          QTest::keyClick(shown.form.lineEdit, Qt::Key_Return);
          QTest::keyClick(shown.form.lineEdit, Qt::Key_Enter);
          break;
      }
      output = captured.text();
    }
    const std::vector<std::string> all = forum.targets();
    const std::vector<std::string> requests(all.begin() + std::ptrdiff_t(requestsBefore),
                                            all.end());

    const int crawls = nameCase.action == Action::ClickTwice ? 2 : 1;
    std::vector<std::string> expectedLines;
    std::vector<std::string> expectedRequests;
    std::map<std::string, std::string> expectedFiles;
    if (nameCase.action == Action::Enter) {
      // Nothing at all.
    } else if (nameCase.printedLength == nullptr) {
      expectedLines = {rejection};
    } else {
      for (int i = 0; i < crawls; ++i) {
        expectedLines.insert(expectedLines.end(),
                             {utf8(name), nameCase.printedLength, threadTitle, pictureName});
        expectedRequests.insert(expectedRequests.end(), crawl.begin(), crawl.end());
      }
      expectedFiles[threadTitle + "/" + pictureName] = pictureBytes;
    }
    EXPECT_EQ(linesOf(output), expectedLines);
    EXPECT_TRUE(output.empty() || output.back() == '\n') << "every line ends";
    EXPECT_EQ(requests.size(), expectedRequests.size());
    EXPECT_TRUE(requests == expectedRequests) << "the requests, in order";
    EXPECT_EQ(sorveltest::filesBelow(workingDirectory.path()), expectedFiles);
    EXPECT_EQ(shown.form.lineEdit->text(), name) << "the field keeps the name";
  }
}

// The application exists only while tests run: listing them needs no window system.
class Application : public testing::Environment {
 public:
  Application(int argc, char** argv) : argc_(argc), argv_(argv) {}
  void SetUp() override {
    // Real widgets without a display. Qt makes a runtime directory of its own
    // in /tmp when none is set; this one goes with the tests.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    runtimeDirectory_ = std::make_unique<sorveltest::TemporaryDirectory>();
    ::setenv("XDG_RUNTIME_DIR", runtimeDirectory_->path().c_str(), 1);
    application_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override {
    application_.reset();
    runtimeDirectory_.reset();
  }

 private:
  int argc_;  // QApplication keeps a reference to it
  char** argv_;
  std::unique_ptr<sorveltest::TemporaryDirectory> runtimeDirectory_;
  std::unique_ptr<QApplication> application_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new Application(argc, argv));
  return RUN_ALL_TESTS();
}
