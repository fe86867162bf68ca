// SPDX-License-Identifier: GPL-3.0-or-later
#include "reports/update_check.h"

#include <gtest/gtest.h>

#include <chrono>

#include "local_http_server.h"

namespace quillery {
namespace {

using test::LocalHttpServer;

TEST(UpdateCheck, VersionFileJudgement) {
  const struct {
    const char* file;
    UpdateAnswer answer;
    const char* latest;
    const char* notes;
  } cases[] = {
      {"Quillery " QUILLERY_VERSION, UpdateAnswer::UpToDate, "", ""},
      {"Quillery " QUILLERY_VERSION "\nsame\n", UpdateAnswer::UpToDate, "", ""},
      {"   Quillery " QUILLERY_VERSION "   \n", UpdateAnswer::UpToDate, "", ""},
      {"Quillery 1.03\nFaster import\n\n", UpdateAnswer::UpdateAvailable, "1.03",
       "Faster import\n"},
      {"Quillery 1.01", UpdateAnswer::UpdateAvailable, "1.01", ""},
      // Windows line ends: the version keeps its carriage return and never equals ours.
      {"Quillery " QUILLERY_VERSION "\r\nFix\r\n", UpdateAnswer::UpdateAvailable,
       QUILLERY_VERSION "\r", "Fix\r\n"},
      {"Quillery 1.04\n  one  \n   \n\ttwo\n", UpdateAnswer::UpdateAvailable, "1.04",
       "one\n\ttwo\n"},
      // No version, or an empty field from two spaces: a failed check, nothing to say.
      {"Quillery", UpdateAnswer::None, "", ""},
      {"Quillery  1.03", UpdateAnswer::None, "", ""},
      {"<html><body>Not Found</body></html>", UpdateAnswer::None, "", ""},
      {"", UpdateAnswer::None, "", ""},
      {"\nQuillery 1.03", UpdateAnswer::None, "", ""},
  };
  for (const auto& c : cases) {
    UpdateCheckState state;
    EXPECT_EQ(state.evaluate(c.file), c.answer) << c.file;
    EXPECT_EQ(state.latestSeen(), c.latest) << c.file;
    EXPECT_EQ(state.releaseNotes(), c.notes) << c.file;
  }
}

TEST(UpdateCheck, NewVersionDialogText) {
  UpdateCheckState state;
  ASSERT_EQ(state.evaluate("Quillery 1.03\nFaster import\n"), UpdateAnswer::UpdateAvailable);
  EXPECT_EQ(NewVersionText(state.latestSeen(), state.releaseNotes()),
            "The latest Quillery is 1.03\nYou have version " QUILLERY_VERSION
            "\n\rFaster import\n\n");
}

TEST(UpdateCheck, RepeatedChecksWithinOneRun) {
  UpdateCheckState state;
  // "Download Now" leaves the version as seen: the same file then reads as up to date.
  EXPECT_EQ(state.evaluate("Quillery 1.03"), UpdateAnswer::UpdateAvailable);
  EXPECT_EQ(state.evaluate("Quillery 1.03"), UpdateAnswer::UpToDate);
  // "No Thanks!" makes it new again.
  state.decline();
  EXPECT_EQ(state.latestSeen(), kProgramVersion);
  EXPECT_EQ(state.evaluate("Quillery 1.03"), UpdateAnswer::UpdateAvailable);
  EXPECT_EQ(state.evaluate("Quillery 1.04"), UpdateAnswer::UpdateAvailable);
  EXPECT_EQ(state.latestSeen(), "1.04");
}

TEST(UpdateCheck, FetchesFromTheSiteWithItsRequestProperties) {
  LocalHttpServer server;
  // The file comes gzip-encoded.
  server.route("/resources/Quillery.udt", {200, "Quillery 1.03\nFaster import\n\n", "", true});
  UpdateCheckState state;
  EXPECT_EQ(CheckForUpdate(state, server.base() + "/"), UpdateAnswer::UpdateAvailable);
  EXPECT_EQ(state.releaseNotes(), "Faster import\n");
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /resources/Quillery.udt HTTP/1.1\r\n"));
  EXPECT_NE(requests[0].find("\r\nUser-Agent: Mozilla/5.0 Gecko/41.0 Firefox/41.0\r\n"),
            std::string::npos);
  EXPECT_NE(requests[0].find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos);
  EXPECT_EQ(CheckForUpdate(state, server.base()), UpdateAnswer::UpToDate);
}

TEST(UpdateCheck, FailuresShowNothing) {
  LocalHttpServer server;  // no routes: every path is a not-found page
  UpdateCheckState state;
  EXPECT_EQ(CheckForUpdate(state, server.base()), UpdateAnswer::None);
  EXPECT_EQ(CheckForUpdate(state, LocalHttpServer::DeadBase()), UpdateAnswer::None);
  EXPECT_EQ(CheckForUpdate(state, "not a url"), UpdateAnswer::None);
  // Bodies beyond the bound are dropped rather than held.
  server.route("/big", {200, std::string(5000, 'x'), "", false});
  EXPECT_FALSE(FetchUrl(server.base() + "/big", nullptr, {4096}).has_value());
  EXPECT_EQ(FetchUrl(server.base() + "/big", nullptr, {5000}).value().size(), 5000u);
  EXPECT_EQ(state.latestSeen(), "");
}

// Answers a hostile or broken site gives: none of them is taken for a version file, however much
// its body looks like one.
TEST(UpdateCheck, OnlyASmallVersionFileWithStatus200IsAnAnswer) {
  LocalHttpServer server;
  UpdateCheckState state;
  const std::string newer = "Quillery 1.09\nnotes\n";
  const struct {
    const char* what;
    LocalHttpServer::Response response;
  } cases[] = {
      {"an error page", {500, newer, "", false}},
      {"a not-found page", {404, newer, "", false}},
      {"no content", {204, "", "", false}},
      {"a large body", {200, newer + std::string(900 * 1024, 'x'), "", false}},
      {"a large body, compressed small", {200, newer + std::string(900 * 1024, '\n'), "", true}},
      {"just over the bound", {200, newer + std::string(kVersionFileMaxBytes, ' '), "", false}},
      {"a redirect to plain HTTP",
       {302, "", "Location: " + server.base() + "/plain/Quillery.udt\r\n", false}},
  };
  server.route("/plain/Quillery.udt", {200, newer, "", false});
  for (const auto& c : cases) {
    server.route("/resources/Quillery.udt", c.response);
    EXPECT_EQ(CheckForUpdate(state, server.base()), UpdateAnswer::None) << c.what;
  }
  // The redirect was not followed.
  for (const std::string& request : server.requests()) {
    EXPECT_FALSE(request.starts_with("GET /plain/")) << request;
  }
  EXPECT_EQ(state.latestSeen(), "");
  // At the bound exactly it is one.
  server.route("/resources/Quillery.udt",
               {200, newer + std::string(kVersionFileMaxBytes - newer.size(), ' '), "", false});
  EXPECT_EQ(CheckForUpdate(state, server.base()), UpdateAnswer::UpdateAvailable);
}

TEST(UpdateCheck, ASiteThatTricklesIsGivenUp) {
  LocalHttpServer server;
  // Two bytes a second of a file that would hold a version in the end.
  server.route("/resources/Quillery.udt",
               {200, "Quillery 1.09" + std::string(2000, ' '), "", false, false, 500});
  UpdateCheckState state;
  // The whole check is bounded, and so is a transfer that crawls; each with shortened bounds.
  for (const FetchLimits limits : {FetchLimits{kVersionFileMaxBytes, 1000, 0, 0},
                                   FetchLimits{kVersionFileMaxBytes, 0, 100, 1}}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CheckForUpdate(state, server.base(), nullptr, limits), UpdateAnswer::None);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
  // The check as the app makes it has both bounds.
  EXPECT_GT(kUpdateFetchLimits.totalMs, 0);
  EXPECT_GT(kUpdateFetchLimits.lowSpeedBytes, 2);
  EXPECT_GT(kUpdateFetchLimits.lowSpeedSeconds, 0);
}

}  // namespace
}  // namespace quillery
