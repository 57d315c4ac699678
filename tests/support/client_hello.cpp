/*
 * Decodes a TLS ClientHello and turns it into named text fields, so that two hellos can be
 * compared field by field. ParseClientHelloRecord strips the record and handshake headers and
 * passes the body to ParseClientHello, which fills a ClientHelloInfo; HelloFields renders that as
 * text and CompareFields lists the differences. All decoding goes through Reader, which reports a
 * short input in its ok flag and throws nothing, so callers have to check the flag before they
 * keep a value. GREASE values are rendered as one word, because a client may pick different ones
 * for each connection.
 */
#include "support/client_hello.h"

#include <algorithm>
#include <cstdio>

namespace corvane::testsupport {

namespace {

// A bounds-checked reader: every read past the end fails and poisons it.
struct Reader {
  // The part not yet read. It is only a view, so the bytes behind it must outlive the reader and
  // the blocks taken from it.
  std::string_view s;
  bool ok = true;

  bool Need(size_t n) {
    if (!ok || s.size() < n) ok = false;
    return ok;
  }
  // Reads big-endian: the bytes 13 01 (hex) give 0x13 << 8 | 0x01 = 0x1301. The cast keeps bytes
  // from 0x80 up from being sign-extended. A failed read returns 0, which only ok tells apart from
  // a real 0.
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
    // Braced initializers run left to right, so ok is copied after Bytes(n) has updated it. With
    // 00 03 and only one byte left, the block is empty and both readers are marked as failed.
    Reader r{Bytes(n), ok};
    return r;
  }
};

// A single byte left at the end is ignored: five bytes give two values. A failed reader gives an
// empty list.
std::vector<uint16_t> u16s(Reader r) {
  std::vector<uint16_t> out;
  while (r.ok && r.s.size() >= 2) out.push_back(static_cast<uint16_t>(r.Int(2)));
  return out;
}

// The whole list has a two-byte length and each name a one-byte length, so 00 03 02 68 32 gives
// the single name "h2".
std::vector<std::string> protocolList(Reader r) {
  std::vector<std::string> out;
  Reader list = r.Block(2);
  while (list.ok && !list.s.empty()) {
    Reader p = list.Block(1);
    // An entry that runs past the list fails here; without the break it would be added as an empty
    // name.
    if (!list.ok) break;
    out.emplace_back(p.s);
  }
  return out;
}

// Works on readers of its own, so a malformed body doesn't affect complete in ParseClientHello;
// its bytes are still kept in extension_bodies.
void decodeExtension(ClientHelloInfo& h, uint16_t id, std::string_view body) {
  Reader r{body};
  switch (id) {
    case 0: {  // server_name
      Reader list = r.Block(2);
      // Name type 0 is a host name. Only the first entry of the list is looked at.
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
    case 17513:
    case 17613:
      // Two extension numbers carry the same list format. The one used is kept because HelloFields
      // prints it and takes 0 as absent.
      h.alps_codepoint = id;
      h.alps = protocolList(r);
      break;
    case 27: {
      Reader algs = r.Block(1);
      h.cert_compression = u16s(algs);
      break;
    }
    // The length of this list is one byte, unlike the two bytes for groups and signature
    // algorithms.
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
        // Keeps the length of the key and not its bytes, which are new for each connection.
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
  // A hello may end after the compression methods, without an extension block, and still be whole.
  if (r.s.empty()) {
    h.complete = true;
    return h;
  }
  Reader exts = r.Block(2);
  while (exts.ok && !exts.s.empty()) {
    uint16_t id = static_cast<uint16_t>(exts.Int(2));
    Reader body_reader = exts.Block(2);
    if (!exts.ok) break;
    // The vector keeps the order and any repeats, while the map below holds one body per number,
    // the last one read.
    h.extensions.push_back(id);
    h.extension_bodies[id] = std::string(body_reader.s);
    decodeExtension(h, id, body_reader.s);
  }
  h.complete = exts.ok && r.ok;
  return h;
}

// Looks at a single record: a hello that continues in a second one fails the three-byte length
// check and gives an empty result, as does any other record or message type.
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

namespace {

std::string hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof(b), "0x%04x", v);
  return b;
}

std::string hexBytes(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    // The cast comes before the shift, since a negative char would give an index outside the
    // table.
    out.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    out.push_back(kDigits[static_cast<uint8_t>(c) & 15]);
  }
  return out;
}

template <typename T, typename F>
std::string join(const std::vector<T>& values, F each) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ",";
    out += each(v);
  }
  return out;
}

std::string greaseOrHex(uint16_t v) { return IsGrease(v) ? "GREASE" : hex4(v); }

std::string bodyOf(const ClientHelloInfo& h, uint16_t id) {
  auto it = h.extension_bodies.find(id);
  // An extension that is present with an empty body gives an empty text, which keeps it distinct
  // from "(absent)".
  return it == h.extension_bodies.end() ? "(absent)" : hexBytes(it->second);
}

}  // namespace

Fields HelloFields(const ClientHelloInfo& h) {
  Fields f;
  auto num = [](auto v) { return std::to_string(v); };
  f.emplace_back("legacy_version", hex4(h.legacy_version));
  f.emplace_back("session_id_len", num(h.session_id_len));
  f.emplace_back("ciphers", join(h.ciphers, greaseOrHex));
  f.emplace_back("compression", join(h.compression, num));
  f.emplace_back("versions", join(h.versions, greaseOrHex));
  f.emplace_back("groups", join(h.groups, greaseOrHex));
  f.emplace_back("key_share", join(h.key_shares, [](const std::pair<uint16_t, size_t>& ks) {
                   // A 32-byte share for group 0x001d becomes "0x001d:32B".
                   return greaseOrHex(ks.first) + ":" + std::to_string(ks.second) + "B";
                 }));
  f.emplace_back("sigalgs", join(h.sigalgs, greaseOrHex));
  f.emplace_back("alpn", join(h.alpn, [](const std::string& p) { return p; }));
  f.emplace_back("alps", h.alps_codepoint == 0 ? "(absent)"
                                              : num(h.alps_codepoint) + ":" +
                                                    join(h.alps, [](const std::string& p) { return p; }));
  f.emplace_back("point_formats", join(h.point_formats, num));
  f.emplace_back("psk_modes", join(h.psk_modes, num));
  f.emplace_back("cert_compression", join(h.cert_compression, num));
  f.emplace_back("status_request", bodyOf(h, 5));
  f.emplace_back("renegotiation_info", bodyOf(h, 65281));
  f.emplace_back("session_ticket", bodyOf(h, 35));
  f.emplace_back("signed_certificate_timestamp", bodyOf(h, 18));
  f.emplace_back("extended_master_secret", bodyOf(h, 23));
  f.emplace_back("encrypted_client_hello", h.Has(65037) ? "present" : "(absent)");
  f.emplace_back("trust_anchors(0xca34)", bodyOf(h, 0xca34));
  std::vector<uint16_t> set = WithoutGrease(h.extensions);
  // Sorted so that two hellos with the same extensions in a different order agree in this field.
  std::sort(set.begin(), set.end());
  f.emplace_back("extension_set", join(set, num));
  auto greaseExt = [&](size_t pos) -> std::string {
    if (pos >= h.extensions.size() || !IsGrease(h.extensions[pos])) return "not GREASE";
    // Two GREASE extensions never share a value, so the body is its own.
    return "GREASE:" + std::to_string(h.extension_bodies.at(h.extensions[pos]).size()) + "B";
  };
  // BoringSSL pads a hello of 256 to 511 bytes with a padding extension
  // after the last GREASE one, and a resuming hello ends with
  // pre_shared_key (TLS 1.3 wants it last); the place of that GREASE is
  // what counts.
  size_t end = h.extensions.size();
  const bool psk_last = end > 0 && h.extensions[end - 1] == 41;
  // pre_shared_key goes first, as it stands behind the padding. With GREASE, 21, 41 at the end of
  // five extensions, end drops from 5 to 4 to 3, and greaseExt(2) finds the GREASE one.
  if (psk_last) --end;
  const bool padded = end > 0 && h.extensions[end - 1] == 21;
  if (padded) --end;
  f.emplace_back("first_extension", greaseExt(0));
  // With nothing left, end - 1 would wrap around, hence the test for 0.
  f.emplace_back("last_extension", end == 0 ? "not GREASE" : greaseExt(end - 1));
  f.emplace_back("padding", h.Has(21) ? (padded ? "present, last" : "present") : "(absent)");
  f.emplace_back("pre_shared_key", h.Has(41) ? (psk_last ? "present, last" : "present, not last") : "(absent)");
  size_t grease_exts = 0;
  for (uint16_t id : h.extensions) grease_exts += IsGrease(id);
  f.emplace_back("grease_extensions", num(grease_exts));
  return f;
}

// Differences come in the order of a, followed by the fields only b has. For a = {x:1, y:2} and b
// = {x:1, z:3} the result is y with "2" and "(absent)", then z with "(absent)" and "3".
std::vector<FieldDiff> CompareFields(const Fields& a, const Fields& b) {
  std::vector<FieldDiff> out;
  // Returns a pointer into the list it searches, or null when the name is missing; if a name
  // occurs twice, the first one counts.
  auto find = [](const Fields& f, const std::string& name) -> const std::string* {
    for (const auto& [k, v] : f)
      if (k == name) return &v;
    return nullptr;
  };
  for (const auto& [k, v] : a) {
    const std::string* other = find(b, k);
    if (!other) {
      out.push_back({k, v, "(absent)"});
    } else if (*other != v) {
      out.push_back({k, v, *other});
    }
  }
  for (const auto& [k, v] : b)
    if (!find(a, k)) out.push_back({k, "(absent)", v});
  return out;
}

}  // namespace corvane::testsupport
