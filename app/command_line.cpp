// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/command_line.h"

#include <QCommandLineParser>
#include <QFileInfo>

#include "generated/version.h"

namespace quillery {

// Either exitStatus stays -1 and the files and database path count, or it is set and only the
// output does. The order of the tests decides between options: a usage error wins over --help, and
// --help over --version.
CommandLine ParseCommandLine(const QStringList& arguments) {
  CommandLine line;
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Quillery, a cataloguer for e-books and comics.\n"
      "Books and folders named on the command line are added to the catalogue; with Quillery\n"
      "already running on the same catalogue, they are handed to it.");
  const QCommandLineOption help(QStringList{"h", "help"}, "Show this help and end.");
  const QCommandLineOption version(QStringList{"v", "version"}, "Show the version and end.");
  const QCommandLineOption db("db", "Open the catalogue file PATH instead of the app's own.",
                              "PATH");
  parser.addOption(help);
  parser.addOption(version);
  parser.addOption(db);
  parser.addPositionalArgument("books", "EPUB, MOBI, AZW3, PDF or CBZ files, or folders of them.",
                               "[books...]");
  // The toolkit's own options (-platform, -style, ...) are taken by the application object,
  // which is made after this parse: they are let through here.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  // These take a value, and are declared so: otherwise "fusion" in "-style fusion" would be taken
  // for a book. An undeclared name would fail the parse.
  for (const char* name : {"platform", "platformpluginpath", "platformtheme", "display", "style",
                           "stylesheet", "session", "name", "title", "qwindowgeometry",
                           "qwindowicon", "qwindowtitle", "plugin", "qmljsdebugger"}) {
    QCommandLineOption toolkit(name, QString(), "value");
    toolkit.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(toolkit);
  }
  // These take no value, so in "-sync a.epub" the file still counts as a book.
  for (const char* name : {"reverse", "sync", "nograb", "dograb", "widgetcount"}) {
    QCommandLineOption toolkit(name, QString());
    toolkit.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(toolkit);
  }
  // Built after the last addOption(), since it lists the options known by then. Without an
  // application object Qt leaves the placeholder for the program's name, which is filled in here.
  const QString usage = parser.helpText().replace(QStringLiteral("<executable_name>"), "quillery");
  // Unlike process(), parse() neither prints nor exits, so the caller decides what to do with the
  // status and text.
  if (!parser.parse(arguments)) {
    line.exitStatus = 2;
    line.output = "quillery: " + parser.errorText() + "\n\n" + usage;
    return line;
  }
  if (parser.isSet(help)) {
    line.exitStatus = 0;
    line.output = usage;
    return line;
  }
  if (parser.isSet(version)) {
    line.exitStatus = 0;
    line.output = QStringLiteral("quillery " QUILLERY_VERSION "\n");
    return line;
  }
  if (parser.isSet(db)) {
    // A relative path is resolved against the current directory: "x.db" given in /home becomes
    // /home/x.db.
    line.databasePath = QFileInfo(parser.value(db)).absoluteFilePath();
  }
  line.files = parser.positionalArguments();
  return line;
}

}  // namespace quillery
