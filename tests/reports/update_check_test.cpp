#include "reports/update_check.h"

#include <gtest/gtest.h>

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
      {"Quillery 1.03\nFaster import\n\n", UpdateAnswer::UpdateAvailable, "1.03", "Faster import\n"},
      {"Quillery 1.01", UpdateAnswer::UpdateAvailable, "1.01", ""},
      // Windows line ends: the version keeps its carriage return and never equals ours.
      {"Quillery " QUILLERY_VERSION "\r\nFix\r\n", UpdateAnswer::UpdateAvailable,
       QUILLERY_VERSION "\r", "Fix\r\n"},
      {"Quillery 1.04\n  one  \n   \n\ttwo\n", UpdateAnswer::UpdateAvailable, "1.04", "one\n\ttwo\n"},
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
            "The latest Quillery is 1.03\nYou have version " QUILLERY_VERSION "\n\rFaster import\n\n");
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
  // The file sits behind a redirect and comes gzip-encoded.
  server.route("/resources/Quillery.udt",
               {302, "", "Location: /moved/Quillery.udt\r\n", false});
  server.route("/moved/Quillery.udt", {200, "Quillery 1.03\nFaster import\n\n", "", true});
  UpdateCheckState state;
  EXPECT_EQ(CheckForUpdate(state, server.base() + "/"), UpdateAnswer::UpdateAvailable);
  EXPECT_EQ(state.releaseNotes(), "Faster import\n");
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("GET /resources/Quillery.udt HTTP/1.1\r\n"));
  EXPECT_NE(requests[0].find("\r\nUser-Agent: Mozilla/5.0 Gecko/41.0 Firefox/41.0\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos);
  EXPECT_EQ(CheckForUpdate(state, server.base()), UpdateAnswer::UpToDate);
}

TEST(UpdateCheck, FailuresShowNothing) {
  LocalHttpServer server;  // no routes: every path is a not-found page
  UpdateCheckState state;
  EXPECT_EQ(CheckForUpdate(state, server.base()), UpdateAnswer::None);
  EXPECT_EQ(CheckForUpdate(state, LocalHttpServer::DeadBase()), UpdateAnswer::None);
  EXPECT_EQ(CheckForUpdate(state, "not a url"), UpdateAnswer::None);
  // A status other than 200 still counts when the body is a version file.
  server.route("/resources/Quillery.udt", {500, "Quillery " QUILLERY_VERSION "\n", "", false});
  EXPECT_EQ(CheckForUpdate(state, server.base()), UpdateAnswer::UpToDate);
  // Bodies beyond the bound are dropped rather than held.
  server.route("/big", {200, std::string(5000, 'x'), "", false});
  EXPECT_FALSE(FetchUrl(server.base() + "/big", nullptr, 4096).has_value());
  EXPECT_EQ(FetchUrl(server.base() + "/big", nullptr, 5000).value().size(), 5000u);
  // A loop of redirects ends.
  server.route("/loop", {302, "", "Location: /loop\r\n", false});
  EXPECT_FALSE(FetchUrl(server.base() + "/loop").has_value());
  EXPECT_EQ(state.latestSeen(), "");
}

}  // namespace
}  // namespace quillery
