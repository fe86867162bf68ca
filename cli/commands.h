// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The subcommands of quillery-cli. Each receives its own arguments (everything after the
// subcommand's name) and the catalogue, which it opens only once the arguments are known to be
// good, so that a mistyped command line never creates or touches a catalogue. The result is the
// exit status: kSuccess, kFailure, or kUsageError from UsageError.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_database.h"

namespace quillery::cli {

using Args = std::vector<std::string>;

inline constexpr int kSuccess = 0;
inline constexpr int kFailure = 1;
inline constexpr int kUsageError = 2;

// One line on stderr saying what is wrong with the command line and where to read more:
// "quillery-cli show: 'x' is not a book id; see 'quillery-cli show --help'". The command is
// "" for the program's own options. Returns kUsageError.
int UsageError(const std::string& command, const std::string& what);
// The common cases of it.
int UnknownOption(const std::string& command, const std::string& option);
int UnexpectedArgument(const std::string& command, const std::string& argument);
// Whether an argument is an option's name: "-" alone is a name for standard input or output,
// and "-1" a number (no book id, but said so).
inline bool LooksLikeOption(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-' && (arg[1] < '0' || arg[1] > '9');
}
// A book id as typed: digits only (a sign or anything after them makes it no id).
bool ParseBookId(const std::string& text, std::int64_t& id);
// A command's book id argument into `id`: kSuccess, or the usage error said ("which book?" when
// `text` is empty, "'x' is not a book id").
int BookIdArgument(const std::string& command, const std::string& text, std::int64_t& id);
// The same for a command whose only argument is the book id ("quillery-cli delete 12").
int OnlyBookId(const std::string& command, const Args& args, std::int64_t& id);

// The catalogue the command line names (--db PATH, or the app's own), opened on first use.
class Catalogue {
 public:
  // mayCreate: whether the command may create a catalogue where there is none (import only).
  Catalogue(std::string path, OpenMode mode, bool mayCreate)
      : path_(std::move(path)), mode_(mode), mayCreate_(mayCreate) {}

  // Opens the catalogue; on failure says why on stderr and returns null.
  CatalogDatabase* open();
  // Closes it if it was opened; false when the command's work met a damaged file on the way.
  bool close();

 private:
  std::string path_;
  OpenMode mode_;
  bool mayCreate_;
  std::optional<CatalogDatabase> db_;
};

int CmdInfo(Catalogue& catalogue, const Args& args);
int CmdImport(Catalogue& catalogue, const Args& args);
int CmdShow(Catalogue& catalogue, const Args& args);
int CmdList(Catalogue& catalogue, const Args& args);    // cmd_browse.cpp
int CmdSearch(Catalogue& catalogue, const Args& args);  // cmd_browse.cpp
int CmdExportCsv(Catalogue& catalogue, const Args& args);
int CmdExportJson(Catalogue& catalogue, const Args& args);
int CmdBackup(Catalogue& catalogue, const Args& args);
int CmdStats(Catalogue& catalogue, const Args& args);
int CmdDelete(Catalogue& catalogue, const Args& args);  // cmd_edit.cpp
int CmdClear(Catalogue& catalogue, const Args& args);   // cmd_edit.cpp
int CmdOpen(Catalogue& catalogue, const Args& args);    // cmd_files.cpp
int CmdCheck(Catalogue& catalogue, const Args& args);   // cmd_files.cpp
int CmdRescan(Catalogue& catalogue, const Args& args);  // cmd_files.cpp

// A time in nanoseconds since the epoch as ISO 8601, in UTC with nine decimals of the second.
std::string Iso8601(std::int64_t ns);  // cmd_show.cpp

}  // namespace quillery::cli
