// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The --json outputs. Texts come from the catalogue as stored and need not be UTF-8; each byte
// that is not becomes U+FFFD, as in the JSON export and the window, so all of them agree.
#include <string>

#include <nlohmann/json.hpp>

#include "text/utf8.h"

namespace quillery::cli {

inline nlohmann::ordered_json MendedJson(const nlohmann::ordered_json& value) {
  if (value.is_string()) return MendUtf8(value.get_ref<const std::string&>());
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(MendedJson(item));
    return out;
  }
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, item] : value.items()) out[MendUtf8(key)] = MendedJson(item);
    return out;
  }
  return value;
}

// Indented by two, on one line per member, valid whatever the catalogue holds.
inline std::string DumpJson(const nlohmann::ordered_json& value) {
  return MendedJson(value).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quillery::cli
