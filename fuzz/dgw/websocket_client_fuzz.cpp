// Fuzzes the client side of the DGW websocket as the connection configures
// it (ws_options.h): the upgrade answer and then the frames, read until the
// stream ends. The input's first byte picks what the rest is:
//   even: the server's raw bytes, upgrade answer included;
//   odd:  frames only, after a valid "101 Switching Protocols" answer built
//         here for the client's own key (a fuzzer cannot guess the accept
//         value).
// The bytes reach the client over Beast's in-memory test stream; every
// handler that is ready runs, nothing waits on a timer.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "corvane/dgw/ws_options.h"

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// The DGW socket's default message bound is far larger; a smaller one lets
// the fuzzer reach the limit.
constexpr uint64_t kMaxMessage = 64 * 1024;
// Bounds the handlers run for one input (each read or pong is one).
constexpr int kMaxSteps = 100000;

void drain(boost::asio::io_context& ioc) {
  for (int i = 0; i < kMaxSteps && ioc.poll_one() > 0; ++i) {
  }
}

std::string validAnswer(const std::string& request) {
  const std::string name = "Sec-WebSocket-Key: ";
  auto at = request.find(name);
  if (at == std::string::npos) return "";
  auto end = request.find("\r\n", at);
  std::string key = request.substr(at + name.size(), end - at - name.size());
  websocket::detail::sec_ws_accept_type accept;
  websocket::detail::make_sec_ws_accept(accept, key);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         std::string(accept.data(), accept.size()) + "\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool frames_only = data[0] & 1;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  boost::asio::io_context ioc;
  beast::test::stream server(ioc);
  websocket::stream<beast::test::stream> ws(ioc);
  ws.next_layer().connect(server);

  websocket::response_type res;
  bool upgraded = false;
  ws.async_handshake(res, "edge-chat.facebook.com", "/chat", [&](beast::error_code ec) { upgraded = !ec; });
  drain(ioc);  // the request goes out; the client waits for the answer

  const auto sent = server.str();
  std::string answer = frames_only ? validAnswer(std::string(sent.data(), sent.size())) + input : input;
  ws.next_layer().append(answer);
  server.close();  // the stream ends after the answer
  drain(ioc);
  if (!upgraded) {
    if (frames_only) __builtin_trap();  // a valid answer must upgrade
    return 0;
  }

  corvane::dgw::ConfigureOpenWebsocket(ws, kMaxMessage);
  bool reading = true;
  while (reading) {
    beast::flat_buffer buf;
    bool done = false;
    ws.async_read(buf, [&](beast::error_code ec, size_t n) {
      done = true;
      if (ec) {
        reading = false;
        return;
      }
      if (n > kMaxMessage || buf.size() > kMaxMessage) __builtin_trap();
    });
    drain(ioc);
    if (!done) break;  // waiting on a timer (a close handshake): the input is spent
  }
  return 0;
}
