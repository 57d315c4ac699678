// A TLS ClientHello, decoded for tests that check what a client put on the
// wire: suites, extensions in order, groups and key shares, signature
// algorithms, ALPN, ALPS, certificate compression and the GREASE values.
//
// GREASE values are kept where the client put them; IsGrease() tells them
// apart. Malformed input yields what could be read up to the fault, with
// `complete` false.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testsupport {

struct ClientHelloInfo {
  bool complete = false;
  uint16_t legacy_version = 0;
  size_t session_id_len = 0;
  std::vector<uint16_t> ciphers;     // in the client's order
  std::vector<uint8_t> compression;
  std::vector<uint16_t> extensions;  // in the client's order
  std::map<uint16_t, std::string> extension_bodies;  // last body per id
  std::vector<uint16_t> versions;    // supported_versions
  std::vector<uint16_t> groups;
  std::vector<std::pair<uint16_t, size_t>> key_shares;  // group, key length
  std::vector<uint16_t> sigalgs;
  std::vector<std::string> alpn;
  uint16_t alps_codepoint = 0;       // application_settings: 17513, or 17613 (newer Chrome); 0 when absent
  std::vector<std::string> alps;     // its protocols
  std::vector<uint16_t> cert_compression;
  std::vector<uint8_t> psk_modes;
  std::vector<uint8_t> point_formats;
  std::string sni;
  std::string raw;  // the ClientHello message body as received

  bool Has(uint16_t extension) const { return extension_bodies.count(extension) != 0; }
};

// GREASE code points (RFC 8701): 0x0a0a, 0x1a1a, ... 0xfafa.
inline bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// The same list without GREASE values.
std::vector<uint16_t> WithoutGrease(const std::vector<uint16_t>& values);

// Decodes a ClientHello message body (from legacy_version on).
ClientHelloInfo ParseClientHello(std::string_view body);

// Decodes the first TLS record of a connection (record header, handshake
// header, then the body), as a capturing listener saved it.
ClientHelloInfo ParseClientHelloRecord(std::string_view record);

// Named fields as text, in a fixed order, for comparing what two clients put
// on the wire.
using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields two hellos are compared by. What varies per connection anyway is
// normalised away: GREASE values become "GREASE", the random, key bytes and
// the ECH payload are left out, and the extension set is sorted (the order is
// permuted per connection). Each GREASE extension is kept by position (first
// and last, not counting a padding or pre_shared_key extension after it) with
// its body length; whether pre_shared_key is present and last.
Fields HelloFields(const ClientHelloInfo& hello);

struct FieldDiff {
  std::string field;
  std::string a;  // "(absent)" when only the other side has the field
  std::string b;
};

// The fields whose values differ, in `a`'s order, then those only `b` has.
std::vector<FieldDiff> CompareFields(const Fields& a, const Fields& b);

}  // namespace corvane::testsupport
