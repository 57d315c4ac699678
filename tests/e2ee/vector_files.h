// Reading the published test vectors kept under tests/fixtures/vectors
// (Wycheproof, cacophony): JSON files with hex strings.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#ifndef CORVANE_VECTORS_DIR
#error "CORVANE_VECTORS_DIR must name tests/fixtures/vectors"
#endif

namespace corvane::e2ee::testing {

// The parsed file `relative` under the vectors folder; throws when it is
// missing or malformed, which fails the test that asked.
inline boost::json::value LoadVectors(std::string_view relative) {
  const std::string path = std::string(CORVANE_VECTORS_DIR) + "/" + std::string(relative);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return boost::json::parse(text);
}

inline std::vector<uint8_t> Unhex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    throw std::runtime_error("bad hex digit");
  };
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

inline std::vector<uint8_t> Unhex(const boost::json::value& v) { return Unhex(std::string_view(v.as_string())); }

inline std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Every test of a Wycheproof file with the group it belongs to.
template <typename F>
void ForEachWycheproofCase(const boost::json::value& file, F&& f) {
  for (const auto& group : file.at("testGroups").as_array()) {
    for (const auto& test : group.at("tests").as_array()) f(group.as_object(), test.as_object());
  }
}

}  // namespace corvane::e2ee::testing
