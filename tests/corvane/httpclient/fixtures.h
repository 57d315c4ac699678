// Reading the shared page fixtures (tests/fixtures/pages).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace corvane::httpclient::testing {

inline std::string ReadFixture(const std::string& relative) {
  // Binary mode keeps CRLF bytes as stored. A file that can't be opened yields an empty string.
  std::ifstream in(std::string(CORVANE_FIXTURES_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  // Resumes past the inserted text, so "a" to "aa" still ends. `from` must not be empty.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

}  // namespace corvane::httpclient::testing
