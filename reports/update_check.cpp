// SPDX-License-Identifier: GPL-3.0-or-later
#include "reports/update_check.h"
#include "text/ascii.h"

#include <curl/curl.h>

#include <vector>

namespace quillery {

namespace {

struct Transfer {
  std::string body;
  std::size_t maxBytes = 0;
  const std::atomic<bool>* cancel = nullptr;
  bool tooLarge = false;
};

std::size_t OnData(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (t->body.size() + bytes > t->maxBytes) {
    t->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.append(data, bytes);
  return bytes;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel && t->cancel->load() ? 1 : 0;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

std::string SiteUrl(std::string base, const std::string& path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

std::optional<std::string> FetchUrl(const std::string& url, const std::atomic<bool>* cancel,
                                    const FetchLimits& limits) {
  // Thread-safe from libcurl 7.84 on; the first call sets the library up for the process.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) return std::nullopt;
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  Transfer t;
  t.maxBytes = limits.maxBytes;
  t.cancel = cancel;
  // An HTTPS address is fetched over HTTPS only; a plain one (a site set so by hand) may go on to
  // HTTPS but never the other way.
  const bool secure = AsciiLower(url.substr(0, 8)) == "https://";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUpdateUserAgent);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // A redirect loop would otherwise never end.
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 20L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits.totalMs);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Signals cannot reach a thread that is not the main one; name lookups time out without them.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // An error page (a 404, a 500 from a broken site) is no answer, whatever its body says.
  if (rc != CURLE_OK || t.tooLarge || status != 200) return std::nullopt;
  return std::move(t.body);
}

UpdateAnswer UpdateCheckState::evaluate(const std::string& versionFile) {
  std::vector<std::string> lines = Split(versionFile, '\n');
  for (std::string& line : lines) line = std::string(TrimSpaces(line));
  const std::string& first = lines.front();
  if (first.rfind(kProductName, 0) != 0) return UpdateAnswer::None;
  // The product name is one field, so the version is the second; two spaces in a row make an
  // empty field.
  const std::vector<std::string> fields = Split(first, ' ');
  const std::string version = fields.size() > 1 ? fields[1] : std::string();
  // A reply without a version says nothing about ours: a failed check, not "up to date".
  if (version.empty()) return UpdateAnswer::None;

  std::lock_guard<std::mutex> lock(mutex_);
  if (version == latestSeen_ || version == kProgramVersion) return UpdateAnswer::UpToDate;
  latestSeen_ = version;
  notes_.clear();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].empty()) notes_ += lines[i] + "\n";
  }
  return UpdateAnswer::UpdateAvailable;
}

void UpdateCheckState::decline() {
  std::lock_guard<std::mutex> lock(mutex_);
  latestSeen_ = kProgramVersion;
}

std::string UpdateCheckState::latestSeen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latestSeen_;
}

std::string UpdateCheckState::releaseNotes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notes_;
}

UpdateAnswer CheckForUpdate(UpdateCheckState& state, const std::string& siteBase,
                            const std::atomic<bool>* cancel, const FetchLimits& limits) {
  const std::optional<std::string> body =
      FetchUrl(SiteUrl(siteBase, kVersionFilePath), cancel, limits);
  if (!body) return UpdateAnswer::None;
  return state.evaluate(*body);
}

std::string NewVersionText(const std::string& latestSeen, const std::string& notes) {
  return "The latest Quillery is " + latestSeen + "\nYou have version " QUILLERY_VERSION "\n\r" +
         notes + "\n";
}

}  // namespace quillery
