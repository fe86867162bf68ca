// The editor's windows on the offscreen platform, against a real catalogue.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include "edit/ui/token_field.h"

namespace quillery {
namespace {

QApplication& App() {
  static int argc = 1;
  static char name[] = "edit_ui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Members that are widgets need the application before they are built.
struct WithApp {
  WithApp() { App(); }
};

class TokenFieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    field.setVeto([](int held, int adding) { return held + adding < 10; });
    field.resize(470, 60);
    field.show();
  }
  WithApp app_;
  TokenField field;
};

TEST_F(TokenFieldTest, TypedCommaAndReturnMakeTokensUntilTheTenth) {
  QStringList nine;
  for (int i = 1; i <= 9; ++i) nine << QString::number(i);
  field.setTokens(nine.mid(0, 8));
  QTest::keyClicks(field.input(), "nine,");
  EXPECT_EQ(field.tokens().size(), 9);
  EXPECT_EQ(field.tokens().last(), "nine");
  QTest::keyClicks(field.input(), "ten");
  QTest::keyClick(field.input(), Qt::Key_Return);
  EXPECT_EQ(field.tokens().size(), 9);  // a tenth is refused
  EXPECT_TRUE(field.input()->text().isEmpty());
}

TEST_F(TokenFieldTest, PasteOfSeveralIsRefusedAsAWhole) {
  field.setTokens({"1", "2", "3", "4", "5", "6", "7", "8"});
  field.input()->setText("x, y");
  field.input()->selectAll();
  field.input()->cut();  // the clipboard now holds the two tokens
  field.input()->paste();
  EXPECT_EQ(field.tokens().size(), 8);
  field.setTokens({"1", "2", "3", "4", "5", "6", "7"});
  field.input()->paste();
  EXPECT_EQ(field.tokens(), (QStringList{"1", "2", "3", "4", "5", "6", "7", "x", "y"}));
}

TEST_F(TokenFieldTest, BackspaceOnAnEmptyLineRemovesTheLastToken) {
  field.setTokens({"a", "b"});
  field.input()->setFocus();
  QTest::keyClick(field.input(), Qt::Key_Backspace);
  EXPECT_EQ(field.tokens(), QStringList{"a"});
}

}  // namespace
}  // namespace quillery
