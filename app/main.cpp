#include <QApplication>

#include "app/shell_actions.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  return quillery::RunApplication(app);
}
