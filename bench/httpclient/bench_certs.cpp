// Writes the test CA (tests/support/test_ca.h) to a folder: ca.pem,
// server.pem (for localhost and 127.0.0.1) and server.key, for the loopback
// server compare_transports starts.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/test_ca.h"

namespace {

bool writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out && ::chmod(path.c_str(), mode) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const auto& ca = corvane::testsupport::TestCA::Get();
  const std::string dir = argv[1];
  if (!writeFile(dir + "/ca.pem", ca.ca_cert_pem, 0644) || !writeFile(dir + "/server.pem", ca.server_cert_pem, 0644) ||
      !writeFile(dir + "/server.key", ca.server_key_pem, 0600)) {
    std::fprintf(stderr, "cannot write to %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
