#include <QApplication>

#include <cstdlib>

#include "app/shell_actions.h"

int main(int argc, char** argv) {
  // With TZ unset, glibc looks at the time-zone file again on every mktime, and libarchive
  // calls mktime for each archive entry of an import; naming the same file once keeps the same
  // local time without the repeated reads.
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
  QApplication app(argc, argv);
  return quillery::RunApplication(app);
}
