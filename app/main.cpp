#include <QApplication>

#include "app/shell.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  return quillery::RunApplication(app);
}
