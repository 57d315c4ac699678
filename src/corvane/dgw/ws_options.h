// The options of an open DGW websocket, shared by the connection
// (ws_conn.cpp) and the fuzz target of the websocket client, so that the
// fuzzer reads frames exactly as the connection does. Includes Beast: only
// for those two.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/beast/websocket/stream.hpp>

namespace corvane::dgw {

// After the upgrade: no idle time-out or keep-alive pings of Beast's own
// (the DGW protocol pings itself), a close handshake bounded to 5 s,
// messages up to `max_message_size` bytes (0: no limit), each written as
// one frame.
template <class NextLayer>
void ConfigureOpenWebsocket(boost::beast::websocket::stream<NextLayer>& ws, uint64_t max_message_size) {
  namespace websocket = boost::beast::websocket;
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(5);  // bounds the close handshake
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.read_message_max(max_message_size);
  ws.auto_fragment(false);
}

}  // namespace corvane::dgw
