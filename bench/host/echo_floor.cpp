// The floor for host round trips: answers each input line with one line,
// doing nothing else, through the same kind of pipes as the bridge.
#include <unistd.h>

#include <cstring>
#include <string>

int main() {
  std::string buf(65536, '\0');
  std::string pending;
  static const char kReply[] = "{\"id\":1,\"ok\":true,\"data\":{\"connected\":false,\"e2eeConnected\":false}}\n";
  for (;;) {
    ssize_t n = ::read(0, buf.data(), buf.size());
    if (n <= 0) return 0;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (::write(1, kReply, sizeof kReply - 1) < 0) return 1;
      }
    }
  }
}
