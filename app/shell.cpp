/*
 * Opens the catalogue, shows a fixed-size window holding a reference to it and runs the event
 * loop; a failed open ends in an error box instead.
 */
#include "app/shell.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMainWindow>
#include <QMessageBox>

#include "catalog/catalog_database.h"

namespace quillery {

namespace {

class MainWindow : public QMainWindow {
 public:
  explicit MainWindow(CatalogDatabase& db) : db_(db) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    db_.close();
    event->accept();
  }

 private:
  CatalogDatabase& db_;
};

}  // namespace

int RunApplication(QApplication& app) {
  CatalogDatabase db;
  if (!db.open()) {
    QMessageBox box(QMessageBox::Critical, "Error!",
                    QString::fromStdString("Cannot open the database: " + db.lastError() + "\n"),
                    QMessageBox::Ok);
    box.exec();
    return 0;
  }
  // Declared after db, so it is destroyed first and its reference stays valid.
  MainWindow window(db);
  window.setWindowTitle("Quillery");
  window.setGeometry(150, 150, 800, 800);
  window.setFixedSize(800, 800);
  window.show();
  int status = app.exec();
  // Ending the loop through exit() sends no close event; after an ordinary window close this is
  // the second call.
  db.close();
  return status;
}

}  // namespace quillery
