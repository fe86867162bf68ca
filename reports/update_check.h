// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Whether the maker's site names a newer release than this one. The fetch is plain libcurl and
// blocks, so callers with a window run it on a thread of its own.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "generated/version.h"

namespace quillery {

// A fetched version file is compared with kProgramVersion.
inline constexpr const char* kProductName = "Quillery";
inline constexpr const char* kVersionFilePath = "/resources/Quillery.udt";
inline constexpr const char* kDownloadPath = "/resources/Quillery_Universal.zip";
inline constexpr const char* kUpdateUserAgent = "Mozilla/5.0 Gecko/41.0 Firefox/41.0";

// The site base with a path appended, a trailing "/" of the base dropped.
std::string SiteUrl(std::string base, const std::string& path);

// Bounds of one fetch. The connection phase has its own 30 s; beyond it the whole transfer ends
// after totalMs (0: no bound) and when it moves slower than lowSpeedBytes a second for
// lowSpeedSeconds, so a site that trickles can neither hold the check nor the next one.
struct FetchLimits {
  std::size_t maxBytes = 1 << 20;
  long totalMs = 60000;
  long lowSpeedBytes = 256;
  long lowSpeedSeconds = 10;
};

// The version file is a line and some notes; anything longer is not one.
inline constexpr std::size_t kVersionFileMaxBytes = 4096;
inline constexpr FetchLimits kUpdateFetchLimits{kVersionFileMaxBytes};

// An HTTP(S) GET of the whole body into memory, answered only for a status of 200. Certificates
// are verified, gzip is accepted and decoded (the bound applies to the decoded body), redirects
// are followed but only to HTTPS (so an HTTPS site is never left for plain HTTP), and the
// transfer stops when *cancel becomes true. Absent on any failure, for another status, and for a
// body over limits.maxBytes.
std::optional<std::string> FetchUrl(const std::string& url,
                                    const std::atomic<bool>* cancel = nullptr,
                                    const FetchLimits& limits = {});

enum class UpdateAnswer { None, UpToDate, UpdateAvailable };

// What the check remembers for the life of the process.
class UpdateCheckState {
 public:
  // Judges a fetched version file: None when its first line does not begin with the product
  // name; UpToDate when the version is ours or the one seen last; otherwise UpdateAvailable,
  // remembering the version and the release notes.
  UpdateAnswer evaluate(const std::string& versionFile);
  // "No Thanks!": the same version is offered again on the next check.
  void decline();
  std::string latestSeen() const;
  std::string releaseNotes() const;

 private:
  mutable std::mutex mutex_;
  std::string latestSeen_;
  std::string notes_;
};

// Fetches the version file from the site (scheme and host, a setting) and judges it; None when the
// fetch fails or the answer is not a version file.
UpdateAnswer CheckForUpdate(UpdateCheckState& state, const std::string& siteBase,
                            const std::atomic<bool>* cancel = nullptr,
                            const FetchLimits& limits = kUpdateFetchLimits);

// The new-version dialog's informative text.
std::string NewVersionText(const std::string& latestSeen, const std::string& notes);
inline constexpr const char* kNewVersionMessage = "A new version is available!";
inline constexpr const char* kUpToDateMessage = "Quillery";
inline constexpr const char* kUpToDateText = "You have the latest version " QUILLERY_VERSION "!\n";

}  // namespace quillery
