#include "corvane/httpclient/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <vector>

namespace corvane::httpclient {

using core::Error;

namespace {

constexpr uint8_t kFrameHeaders = 0x1;
constexpr uint8_t kFlagPadded = 0x8;
constexpr uint8_t kFlagPriority = 0x20;

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Fields HTTP/2 forbids (RFC 9113, 8.2.2), and Host, which :authority
// replaces.
bool connectionSpecific(const std::string& lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade" || lower_name == "host";
}

bool methodCarriesBody(const std::string& method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

}  // namespace

struct H2Session::Callbacks {
  static H2Session* self(void* user) { return static_cast<H2Session*>(user); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (Stream* s = self(user)->find(frame->hd.stream_id)) s->got_anything = true;
    return 0;
  }

  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* s = self(user)->find(frame->hd.stream_id);
    if (!s || s->headers_done) return 0;  // trailers are not kept
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > kMaxHeaderListBytes) {
      s->failure = Error::Format("http2: response header list exceeds {} bytes", kMaxHeaderListBytes);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_CANCEL);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int status = 0;
      for (char c : v) status = (c >= '0' && c <= '9' && status < 1000) ? status * 10 + (c - '0') : 1000;
      s->status = status;
      return 0;
    }
    if (!n.empty() && n[0] == ':') return 0;
    s->headers.Add(std::string(n), std::string(v));
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session* h = self(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      h->going_away_ = true;
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* s = h->find(frame->hd.stream_id);
    if (!s || s->headers_done) return 0;
    if (s->status >= 100 && s->status < 200) {
      // An interim answer: the final one follows.
      s->status = 0;
      s->headers = types::Headers();
      s->header_bytes = 0;
      return 0;
    }
    s->headers_done = true;
    if (s->handler) s->handler->OnHeaders(s->status, std::move(s->headers));
    return 0;
  }

  static int onData(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                    void* user) {
    Stream* s = self(user)->find(stream_id);
    if (!s) return 0;
    s->got_anything = true;
    if (!s->handler || s->failure) return 0;
    if (Error e = s->handler->OnData(reinterpret_cast<const char*>(data), len)) {
      s->failure = e;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    }
    return 0;
  }

  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    Stream* s = self(user)->find(frame->hd.stream_id);
    if (s && s->handler) s->handler->OnRequestSent();
    return 0;
  }

  static int onError(nghttp2_session*, int, const char* msg, size_t len, void* user) {
    self(user)->last_error_.assign(msg, std::min<size_t>(len, 200));
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
    self(user)->close(stream_id, error_code);
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    Stream* s = self(user)->find(stream_id);
    if (!s) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    size_t n = std::min(length, s->body.size() - s->body_sent);
    std::memcpy(buf, s->body.data() + s->body_sent, n);
    s->body_sent += n;
    if (s->body_sent == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Session::H2Session(const BrowserProfile& profile) : profile_(profile) {}

H2Session::~H2Session() {
  if (session_) nghttp2_session_del(session_);
}

Error H2Session::Start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return Error::New("http2: out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::onData);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, Callbacks::onFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::onStreamClose);
  nghttp2_session_callbacks_set_error_callback2(cbs, Callbacks::onError);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_max_settings(opt, 32);
  // A header list as large as our bound (kMaxHeaderListBytes, checked per
  // field) takes 16 frames of the default size; nghttp2's own default of 8
  // CONTINUATION frames would end the connection before our bound speaks.
  nghttp2_option_set_max_continuations(opt, kMaxHeaderListBytes / 16384 + 4);
  int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Error::Format("http2: {}", nghttp2_strerror(rv));

  std::vector<nghttp2_settings_entry> iv;
  for (const auto& s : profile_.h2_settings) iv.push_back({s.id, s.value});
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  if (rv != 0) return Error::Format("http2: settings: {}", nghttp2_strerror(rv));
  if (profile_.h2_connection_window_increment > 0) {
    rv = nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0,
                                      static_cast<int32_t>(profile_.h2_connection_window_increment));
    if (rv != 0) return Error::Format("http2: window update: {}", nghttp2_strerror(rv));
  }
  return Error();
}

H2Session::Stream* H2Session::find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

core::Result<int32_t> H2Session::Submit(const RequestHead& head, std::string body, StreamHandler* handler) {
  if (!session_ || !Usable()) return Error::New("http2: connection is not usable");
  std::vector<std::pair<std::string, std::string>> fields;
  for (std::string_view pseudo : profile_.h2_pseudo_header_order) {
    if (pseudo == ":method") fields.emplace_back(":method", head.method);
    else if (pseudo == ":authority") fields.emplace_back(":authority", head.authority);
    else if (pseudo == ":scheme") fields.emplace_back(":scheme", head.scheme);
    else if (pseudo == ":path") fields.emplace_back(":path", head.path);
  }
  bool has_length = false;
  if (head.headers) {
    for (const auto& [name, value] : head.headers->Entries()) {
      if (lowerAscii(name) == "content-length") has_length = true;
    }
  }
  if (!has_length && (!body.empty() || methodCarriesBody(head.method)))
    fields.emplace_back("content-length", std::to_string(body.size()));
  if (head.headers) {
    for (const auto& [name, value] : head.headers->Entries()) {
      std::string n = lowerAscii(name);
      if (connectionSpecific(n)) continue;
      fields.emplace_back(std::move(n), value);
    }
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_priority_spec pri;
  nghttp2_priority_spec_init(&pri, profile_.h2_priority_depends_on, profile_.h2_priority_weight,
                             profile_.h2_priority_exclusive ? 1 : 0);
  nghttp2_data_provider prd{};
  prd.read_callback = Callbacks::readBody;
  const bool send_body = !body.empty();
  int32_t id = nghttp2_submit_request(session_, profile_.h2_priority_weight > 0 ? &pri : nullptr, nva.data(),
                                      nva.size(), send_body ? &prd : nullptr, nullptr);
  if (id < 0) return Error::Format("http2: submit request: {}", nghttp2_strerror(id));
  Stream& s = streams_[id];
  s.handler = handler;
  s.body = std::move(body);
  return id;
}

void H2Session::Reset(int32_t stream_id) {
  Stream* s = find(stream_id);
  if (!s) return;
  s->handler = nullptr;
  if (session_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
}

void H2Session::close(int32_t id, uint32_t error_code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream s = std::move(it->second);
  streams_.erase(it);
  if (!s.handler) return;
  Error err;
  bool unprocessed = false;
  if (s.failure) {
    err = s.failure;
  } else if (error_code == NGHTTP2_REFUSED_STREAM) {
    err = Error::New("http2: stream refused by the server");
    unprocessed = !s.got_anything;
  } else if (error_code != NGHTTP2_NO_ERROR) {
    err = Error::Format("http2: stream reset by the server: {}", nghttp2_http2_strerror(error_code));
  } else if (!s.headers_done) {
    err = Error::New("http2: stream ended before the response");
  }
  s.handler->OnClose(err, unprocessed, s.got_anything);
}

Error H2Session::Receive(const char* data, size_t size) {
  if (!session_ || failed_) return Error::New("http2: connection failed");
  if (!first_flight_taken_) {
    // A server's opening frames are a few hundred bytes.
    static constexpr size_t kMaxEarlyInput = 256 * 1024;
    if (early_input_.size() + size > kMaxEarlyInput) {
      failed_ = true;
      return Error::New("http2: the server sent too much before our first flight");
    }
    early_input_.append(data, size);
    return Error();
  }
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), size);
  if (rv < 0) {
    failed_ = true;
    return Error::Format("http2: {}", nghttp2_strerror(static_cast<int>(rv)));
  }
  return Error();
}

Error H2Session::TakeOutput(std::string& out) {
  if (!session_ || failed_) return Error::New("http2: connection failed");
  const size_t from = out.size();
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      failed_ = true;
      return Error::Format("http2: {}", nghttp2_strerror(static_cast<int>(n)));
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  patchPriority(out, from);
  if (!first_flight_taken_) {
    first_flight_taken_ = true;
    if (!early_input_.empty()) {
      std::string early = std::move(early_input_);
      early_input_.clear();
      if (Error e = Receive(early.data(), early.size())) return e;
      return TakeOutput(out);  // the answers to it (a SETTINGS ACK) follow the first flight
    }
  }
  return Error();
}

// Walks the frames in out[from..] and gives every HEADERS frame without a
// priority the profile's one: 5 bytes (exclusive bit and parent, weight - 1)
// in front of the header block, the PRIORITY flag, and the length grown by
// 5. Frames whose grown length would pass the peer's frame size limit, and
// padded ones (nghttp2 pads nothing here), are left alone.
void H2Session::patchPriority(std::string& out, size_t from) {
  if (profile_.h2_priority_weight <= 0) return;
  const uint32_t max_frame = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_FRAME_SIZE);
  size_t pos = from;
  if (!partial_header_.empty()) {
    // Complete the split header only to learn its length.
    size_t need = 9 - partial_header_.size();
    if (out.size() - pos < need) {
      partial_header_.append(out, pos, std::string::npos);
      return;
    }
    partial_header_.append(out, pos, need);
    pos += need;
    auto* h = reinterpret_cast<const uint8_t*>(partial_header_.data());
    skip_ = (uint64_t{h[0]} << 16) | (uint64_t{h[1]} << 8) | h[2];
    partial_header_.clear();
  }
  for (;;) {
    if (skip_ > 0) {
      uint64_t left = out.size() - pos;
      if (skip_ >= left) {
        skip_ -= left;
        return;
      }
      pos += static_cast<size_t>(skip_);
      skip_ = 0;
    }
    if (pos == out.size()) return;
    if (out.size() - pos < 9) {
      partial_header_.assign(out, pos, std::string::npos);
      return;
    }
    auto* h = reinterpret_cast<uint8_t*>(out.data() + pos);
    uint32_t len = (uint32_t{h[0]} << 16) | (uint32_t{h[1]} << 8) | h[2];
    const uint8_t type = h[3];
    const uint8_t flags = h[4];
    if (type == kFrameHeaders && !(flags & kFlagPriority) && !(flags & kFlagPadded) && len + 5 <= max_frame) {
      uint32_t dep = static_cast<uint32_t>(profile_.h2_priority_depends_on) & 0x7fffffffu;
      if (profile_.h2_priority_exclusive) dep |= 0x80000000u;
      const char pri[5] = {static_cast<char>(dep >> 24), static_cast<char>(dep >> 16), static_cast<char>(dep >> 8),
                           static_cast<char>(dep), static_cast<char>(profile_.h2_priority_weight - 1)};
      len += 5;
      h[0] = static_cast<uint8_t>(len >> 16);
      h[1] = static_cast<uint8_t>(len >> 8);
      h[2] = static_cast<uint8_t>(len);
      h[4] = static_cast<uint8_t>(flags | kFlagPriority);
      out.insert(pos + 9, pri, sizeof(pri));
    }
    pos += 9;
    skip_ = len;
  }
}

void H2Session::FailAll(const Error& why) {
  failed_ = true;
  std::map<int32_t, Stream> streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    if (s.handler) s.handler->OnClose(s.failure ? s.failure : why, false, s.got_anything);
  }
}

bool H2Session::WantsToWrite() const {
  return session_ && !failed_ && (!first_flight_taken_ || nghttp2_session_want_write(session_));
}

bool H2Session::Usable() const {
  if (!session_ || failed_ || going_away_) return false;
  return nghttp2_session_get_next_stream_id(session_) < (1u << 31) - 2;
}

bool H2Session::Finished() const {
  return !session_ || failed_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_));
}

}  // namespace corvane::httpclient
