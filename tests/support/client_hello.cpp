#include "support/client_hello.h"

namespace corvane::testsupport {

namespace {

// A bounds-checked reader: every read past the end fails and poisons it.
struct Reader {
  std::string_view s;
  bool ok = true;

  bool Need(size_t n) {
    if (!ok || s.size() < n) ok = false;
    return ok;
  }
  uint32_t Int(size_t n) {
    if (!Need(n)) return 0;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(s[i]);
    s.remove_prefix(n);
    return v;
  }
  std::string_view Bytes(size_t n) {
    if (!Need(n)) return {};
    std::string_view out = s.substr(0, n);
    s.remove_prefix(n);
    return out;
  }
  // A block preceded by its length in `len_bytes` bytes.
  Reader Block(size_t len_bytes) {
    size_t n = Int(len_bytes);
    Reader r{Bytes(n), ok};
    return r;
  }
};

std::vector<uint16_t> u16s(Reader r) {
  std::vector<uint16_t> out;
  while (r.ok && r.s.size() >= 2) out.push_back(static_cast<uint16_t>(r.Int(2)));
  return out;
}

std::vector<std::string> protocolList(Reader r) {
  std::vector<std::string> out;
  Reader list = r.Block(2);
  while (list.ok && !list.s.empty()) {
    Reader p = list.Block(1);
    if (!list.ok) break;
    out.emplace_back(p.s);
  }
  return out;
}

void decodeExtension(ClientHelloInfo& h, uint16_t id, std::string_view body) {
  Reader r{body};
  switch (id) {
    case 0: {  // server_name
      Reader list = r.Block(2);
      if (list.Int(1) == 0) h.sni = std::string(list.Block(2).s);
      break;
    }
    case 10: h.groups = u16s(r.Block(2)); break;
    case 11: {
      Reader f = r.Block(1);
      for (char c : f.s) h.point_formats.push_back(static_cast<uint8_t>(c));
      break;
    }
    case 13: h.sigalgs = u16s(r.Block(2)); break;
    case 16: h.alpn = protocolList(r); break;
    case 17513: h.alps = protocolList(r); break;
    case 27: {
      Reader algs = r.Block(1);
      h.cert_compression = u16s(algs);
      break;
    }
    case 43: h.versions = u16s(r.Block(1)); break;
    case 45: {
      Reader m = r.Block(1);
      for (char c : m.s) h.psk_modes.push_back(static_cast<uint8_t>(c));
      break;
    }
    case 51: {
      Reader shares = r.Block(2);
      while (shares.ok && !shares.s.empty()) {
        uint16_t group = static_cast<uint16_t>(shares.Int(2));
        Reader key = shares.Block(2);
        if (!shares.ok) break;
        h.key_shares.emplace_back(group, key.s.size());
      }
      break;
    }
    default: break;
  }
}

}  // namespace

std::vector<uint16_t> WithoutGrease(const std::vector<uint16_t>& values) {
  std::vector<uint16_t> out;
  for (uint16_t v : values)
    if (!IsGrease(v)) out.push_back(v);
  return out;
}

ClientHelloInfo ParseClientHello(std::string_view body) {
  ClientHelloInfo h;
  h.raw = std::string(body);
  Reader r{body};
  h.legacy_version = static_cast<uint16_t>(r.Int(2));
  r.Bytes(32);  // random
  h.session_id_len = r.Block(1).s.size();
  h.ciphers = u16s(r.Block(2));
  for (char c : r.Block(1).s) h.compression.push_back(static_cast<uint8_t>(c));
  if (!r.ok) return h;
  if (r.s.empty()) {
    h.complete = true;
    return h;
  }
  Reader exts = r.Block(2);
  while (exts.ok && !exts.s.empty()) {
    uint16_t id = static_cast<uint16_t>(exts.Int(2));
    Reader body_reader = exts.Block(2);
    if (!exts.ok) break;
    h.extensions.push_back(id);
    h.extension_bodies[id] = std::string(body_reader.s);
    decodeExtension(h, id, body_reader.s);
  }
  h.complete = exts.ok && r.ok;
  return h;
}

ClientHelloInfo ParseClientHelloRecord(std::string_view record) {
  Reader r{record};
  if (r.Int(1) != 22) return {};  // handshake
  r.Int(2);                       // record version
  Reader frag = r.Block(2);
  if (frag.Int(1) != 1) return {};  // client_hello
  Reader body = frag.Block(3);
  if (!body.ok) return {};
  return ParseClientHello(body.s);
}

}  // namespace corvane::testsupport
