// SPDX-License-Identifier: GPL-3.0-or-later
#include "imaging/base64.h"

#include <array>

namespace quillery {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet at compile time. With 256 entries any byte can be an index, and "=" stays at
// -1 like other outsiders.
constexpr std::array<std::int8_t, 256> MakeReverse() {
  std::array<std::int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i)
    r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return r;
}
constexpr std::array<std::int8_t, 256> kReverse = MakeReverse();

}  // namespace

std::string EncodeBase64(const std::uint8_t* data, std::size_t size) {
  std::string out;
  if (size == 0) return out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.resize((size + 2) / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // One or two bytes remain, with the missing ones taken as zero. The single byte 0x4D gives
  // indices 19 and 16, hence "TQ==".
  if (std::size_t rest = size - i; rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  std::size_t n = text.size();
  // Padding is dropped only from a text of full length, so "TQ==" and "TQ" decode alike, while
  // "TQ=" keeps its "=" and fails in the loop.
  if (n % 4 == 0 && n >= 4) {
    if (text[n - 1] == '=') --n;
    if (text[n - 1] == '=') --n;
  }
  // A lone last character carries 6 bits, too few for a byte.
  if (n % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(n / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // -1 marks a character outside the alphabet.
    // NOLINTNEXTLINE(bugprone-signed-char-misuse)
    const int v = kReverse[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // At most 6 bits wait here before a character adds 6, so acc never needs more than 12 and
    // yields at most one byte per step.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace quillery
