/*
 * Plays the registration server: it takes form requests for the identity list, for a device
 * registration and for a CAT, checks them field by field and answers in JSON. Serve routes by
 * path, and the chosen handler takes mu_, counts the request, lets a queued fault answer first and
 * only then checks. Violations are collected rather than stopping at the first, and a registration
 * touches the account's list and devices only at its end. The controls seed lists, add devices and
 * queue answers under the same lock.
 */
#include "metasim/registration.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/mem.h>
#include <openssl/sha.h>

#include "e2ee/keys.h"
#include "e2ee/proto/icdc.pb.h"

namespace corvane::metasim {

namespace {

constexpr std::string_view kFetchPath = "/v2/fb_icdc_fetch";
constexpr std::string_view kRegisterPath = "/v2/fb_register_v2";
constexpr std::string_view kGraphQLPath = "/api/graphql/";
constexpr std::string_view kCATQuery = "MAWCatQuery";
constexpr std::string_view kCATDocID = "29559957360285299";
// Lifetime of the CATs this server issues.
constexpr int64_t kCATLifetime = 24 * 3600;
// The longest identity list an account keeps.
constexpr size_t kMaxListed = 256;

// Both key lists must stay in byte order, because checkForm compares them with the keys of a
// std::map. An underscore sorts before lower-case letters, so fb_cat comes before fbid.
const std::vector<std::string> kFetchKeys = {"app_id", "device_id", "fb_cat", "fbid"};
const std::vector<std::string> kRegisterKeys = {"app_id",     "device_id", "e_ident",   "e_keytype", "e_regid",
                                                "e_skey_id",  "e_skey_sig", "e_skey_val", "fb_cat",   "fbid",
                                                "icdc_list", "icdc_seq",  "icdc_ts",   "ihash"};
// The headers of an ICDC request, in their order (names compared without
// case); only the transport's framing headers may come besides.
const std::vector<std::string_view> kHeaderOrder = {"content-type",   "accept-language", "user-agent",
                                                    "sec-fetch-dest", "sec-fetch-mode",  "sec-fetch-site",
                                                    "origin",         "referer"};

// Changes ASCII letters only and does not depend on the locale, which is enough for header names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

std::string_view asView(const Key32& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

// A shorter input leaves zero bytes at the end and a longer one is cut at 32, so a caller that
// needs an exact key has to check the length itself.
Key32 toKey(std::string_view s) {
  Key32 k{};
  std::copy_n(s.begin(), std::min(s.size(), k.size()), k.begin());
  return k;
}

// Accepts one spelling per number: "0", "17" and "-5" pass, while "", "017", "+5", "-0" and "17x"
// do not. A value beyond 64 bits fails in from_chars.
bool parseDecimal(std::string_view s, int64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0') || s[0] == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !(s[0] == '-' && s.size() > 1 && s[1] == '0');
}

bool isUUIDv4(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 holds the version digit and position 19 the variant, whose two top bits must be
  // 10, hence 8, 9, a or b. Capital hex digits were already refused above.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four letters of 6 bits each. One byte left over gives two letters and two
// bytes give three, with '=' filling up to four only when pad is set: "M" becomes "TQ==" or "TQ",
// and "Ma" becomes "TWE=" or "TWE".
std::string encodeBase64(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  const size_t rest = in.size() - i;
  if (rest) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

// The wire reader of the identity-list messages.
class WireReader {
 public:
  explicit WireReader(std::string_view b) : b_(b) {}
  bool done() const { return pos_ == b_.size(); }
  bool varint(uint64_t& v) {
    v = 0;
    // Each byte adds 7 bits, the lowest group first, and a clear top bit ends the number: AC 02
    // gives 44 + 2 * 128 = 300. Input that ends early fails, and so does a tenth byte that still
    // announces another.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ == b_.size()) return false;
      const uint8_t byte = static_cast<uint8_t>(b_[pos_++]);
      v |= uint64_t(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return true;
    }
    return false;
  }
  bool bytes(std::string_view& out) {
    uint64_t n = 0;
    // The length is compared with what is left instead of being added to pos_, so a huge value
    // cannot wrap around and pass.
    if (!varint(n) || n > b_.size() - pos_) return false;
    out = b_.substr(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

// Reads every field of `bytes`: `on_field` gets the number, the wire type
// and the value (varint or bytes) and answers whether it is known.
template <typename F>
bool readWire(std::string_view bytes, std::string& why, F&& on_field) {
  // Stops at the first problem and puts the reason into `why`. Fields handed over before that have
  // already reached the callback, so callers drop their half-filled result on false. Empty input
  // is a valid message without fields.
  WireReader r(bytes);
  while (!r.done()) {
    uint64_t tag = 0;
    if (!r.varint(tag)) {
      why = "truncated tag";
      return false;
    }
    // The low three bits of the tag are the wire type and the rest is the field number: 0x1A is
    // 26, so field 3 with type 2. Only varints (0) and length-prefixed bytes (2) are taken.
    const uint64_t number = tag >> 3;
    const int type = static_cast<int>(tag & 7);
    uint64_t v = 0;
    std::string_view b;
    if (type == 0) {
      if (!r.varint(v)) {
        why = fmt::format("truncated varint of field {}", number);
        return false;
      }
    } else if (type == 2) {
      if (!r.bytes(b)) {
        why = fmt::format("truncated bytes of field {}", number);
        return false;
      }
    } else {
      why = fmt::format("field {} has wire type {}", number, type);
      return false;
    }
    if (!on_field(number, type, v, b)) {
      why = fmt::format("unexpected field {} of wire type {}", number, type);
      return false;
    }
  }
  return true;
}

// Protobuf sends a negative int32 as a varint extended to 64 bits, so ten bytes that stand for -1
// are accepted as -1. The five-byte form of 4294967295 is out of range and refused.
bool int32Value(uint64_t v, int64_t& out) {
  const auto s = static_cast<int64_t>(v);
  if (s < INT32_MIN || s > INT32_MAX) return false;
  out = s;
  return true;
}

}  // namespace

// ---- decoders -------------------------------------------------------------------

std::optional<std::vector<std::pair<std::string, std::string>>> ParseFormBody(std::string_view body,
                                                                              std::string& why) {
  std::vector<std::pair<std::string, std::string>> out;
  // An empty body is a form without pairs. Without this line the loop would see one empty pair and
  // refuse it for its missing '='.
  if (body.empty()) return out;
  auto decode = [&](std::string_view in, std::string& s) {
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '%') {
        // Two digits must follow the percent sign: in "a%4" it stands at index 1 of 3, and 1 + 2
        // >= 3 makes the escape truncated.
        if (i + 2 >= in.size()) {
          why = "truncated escape";
          return false;
        }
        const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0) {
          why = "bad escape";
          return false;
        }
        s += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        s += in[i] == '+' ? ' ' : in[i];
      }
    }
    return true;
  };
  size_t start = 0;
  // The bound is inclusive so that a trailing '&' is noticed: in "a=1&" the next start equals the
  // size, the pair there is empty and the body is refused. Without the '&', start ends one past
  // the size and the loop stops.
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view pair = body.substr(start, amp - start);
    // Only the first '=' separates key and value, so padded Base64 that was left unescaped keeps
    // its own '=' in the value.
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      why = fmt::format("pair without '=': {}", pair);
      return std::nullopt;
    }
    std::string k, v;
    if (!decode(pair.substr(0, eq), k) || !decode(pair.substr(eq + 1), v)) return std::nullopt;
    out.emplace_back(std::move(k), std::move(v));
    start = amp + 1;
  }
  return out;
}

// Writes a space as '+' and other bytes outside the unreserved set as upper-case escapes, so "+/="
// becomes "%2B%2F%3D". checkForm compares request bodies with this output byte for byte, so a
// change here changes which requests are accepted.
std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // The unsigned copy matters for bytes from 0x80 up: a negative char shifted right would index
    // kHex below its start.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeStdBase64(std::string_view bytes) { return encodeBase64(bytes, kStdAlphabet, true); }
std::string EncodeURLBase64(std::string_view bytes) { return encodeBase64(bytes, kURLAlphabet, false); }

std::optional<std::string> DecodeStdBase64(std::string_view text) {
  // Decoding by re-encoding: a text is accepted exactly when it is the
  // canonical padded encoding of the bytes it names.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      ++pad;
      continue;
    }
    // Nothing but further padding may follow the first '='.
    if (pad) return std::nullopt;
    const size_t v = kStdAlphabet.find(text[i]);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // At most 7 bits wait in the accumulator between letters, so each letter completes one byte at
    // most. Higher bits in acc are already written, and the mask drops them.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (pad > 2) return std::nullopt;
  // This catches stray low bits in the last letter: "TR==" decodes to "M", but "M" encodes to
  // "TQ==", so the text is refused.
  if (EncodeStdBase64(out) != text) return std::nullopt;
  return out;
}

// Fields may come in any order, and a repeated number keeps its last value. Absent ones stay
// unset, so an empty message parses and registerDevice has to look for the missing fields itself.
std::optional<WireIdentityList> ParseWireIdentityList(std::string_view bytes, std::string& why) {
  WireIdentityList l;
  bool ok = readWire(bytes, why, [&](uint64_t n, int type, uint64_t v, std::string_view b) {
    int64_t i = 0;
    switch (n) {
      case 1:
        if (type != 0 || !int32Value(v, i)) return false;
        l.seq = i;
        return true;
      case 2:
        if (type != 0) return false;
        l.timestamp = static_cast<int64_t>(v);
        return true;
      case 3:
        if (type != 2) return false;
        l.devices.emplace_back(b);
        // The key is added before the count is tested, so 256 keys pass and the next one ends the
        // parse as an unexpected field.
        return l.devices.size() <= kMaxListed;
      case 4:
        if (type != 0 || !int32Value(v, i)) return false;
        l.signing_index = i;
        return true;
      default:
        return false;
    }
  });
  if (!ok) return std::nullopt;
  return l;
}

std::optional<WireSignedList> ParseWireSignedList(std::string_view bytes, std::string& why) {
  WireSignedList l;
  bool ok = readWire(bytes, why, [&](uint64_t n, int type, uint64_t, std::string_view b) {
    // Both fields are byte strings. Whether they are present, and how long the signature is, is
    // left to the caller.
    if (type != 2) return false;
    if (n == 1) l.details = std::string(b);
    else if (n == 2) l.signature = std::string(b);
    else return false;
    return true;
  });
  if (!ok) return std::nullopt;
  return l;
}

// The keys are sorted first, so the hash does not depend on the order of the list. The vector is a
// copy, which leaves the caller's order, meaningful in an identity list, untouched.
std::string IdentitiesHash(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    // Comparing as unsigned bytes puts 0x80 after 0x7F whether or not char is signed on the
    // platform.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return uint8_t(x) < uint8_t(y); });
  });
  std::string all;
  for (const auto& k : keys) all += k;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(all.data()), all.size(), digest);
  // Only the first 10 of the 32 digest bytes are kept, the size registerDevice demands of ihash.
  return std::string(reinterpret_cast<const char*>(digest), 10);
}

// ---- the endpoints ---------------------------------------------------------------

Registration::Registration(Options options) : options_(std::move(options)) {
  // The page's CAT counts as issued here although issueCAT never made it. It expires 86400 seconds
  // after construction and does not show up in IssuedCATs.
  valid_cats_.insert(options_.page_cat);
  cat_expiry_[options_.page_cat] = now() + kCATLifetime;
}

// Seconds since the Unix epoch, from the clock in the options when one is set, so that a test can
// move time.
int64_t Registration::now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Request handlers call this with mu_ held, so the callback runs under the lock and must not call
// a method that takes it again. The callback hears of each violation, while the list keeps the
// first 1000.
void Registration::violation(std::string what) {
  if (on_violation_) on_violation_(what);
  if (violations_.size() < 1000) violations_.push_back(std::move(what));
}

std::optional<RegResponse> Registration::Serve(const RegRequest& r) {
  // The two ICDC paths are claimed whatever the method, so that checkForm can report a wrong one.
  // A GraphQL request is claimed only when its form names the CAT query; nullopt means the request
  // is not for this server.
  if (r.path == kFetchPath) return fetch(r);
  if (r.path == kRegisterPath) return registerDevice(r);
  if (r.path == kGraphQLPath && r.method == "POST") {
    std::string why;
    auto form = ParseFormBody(r.body, why);
    if (!form) return std::nullopt;
    for (const auto& [k, v] : *form) {
      if (k == "fb_api_req_friendly_name" && v == kCATQuery) return cat(r);
    }
  }
  return std::nullopt;
}

// Takes the oldest queued fault of this endpoint, and the caller must hold mu_. The handlers ask
// before any check, so a request answered by a fault adds no violations and uses up no scripted
// inner status or CAT error.
std::optional<Registration::Fault> Registration::takeFault(Endpoint e) {
  auto& list = faults_[e];
  if (list.empty()) return std::nullopt;
  Fault f = std::move(list.front());
  list.erase(list.begin());
  return f;
}

// Walks the headers once, noting the first value of each known name, and then compares the notes
// with the exact values wanted. One pass can therefore report several problems of the same
// request.
void Registration::checkHeaders(const RegRequest& r, std::string_view where) {
  size_t next = 0;
  std::map<std::string, std::string> seen;
  for (const auto& [name, value] : r.headers) {
    const std::string n = lower(name);
    if (n == "host" || n == "content-length") continue;
    if (n == "cookie") {
      violation(fmt::format("{}: a cookie was sent", where));
      continue;
    }
    auto it = std::find(kHeaderOrder.begin(), kHeaderOrder.end(), n);
    if (it == kHeaderOrder.end()) {
      violation(fmt::format("{}: unexpected header {}", where, name));
      continue;
    }
    // A repeated header is reported and skipped, so the value checked below is the first one.
    if (seen.count(n)) {
      violation(fmt::format("{}: header {} sent twice", where, name));
      continue;
    }
    const size_t pos = static_cast<size_t>(it - kHeaderOrder.begin());
    // `next` is one past the furthest position seen so far. After user-agent (position 2) it is 3,
    // so an accept-language (position 1) that follows is reported, and `next` stays 3 for the
    // headers after it.
    if (pos < next) violation(fmt::format("{}: header {} out of order", where, name));
    next = std::max(next, pos + 1);
    seen[n] = value;
  }
  const std::map<std::string, std::string> want = {
      {"content-type", "application/x-www-form-urlencoded; charset=UTF-8"},
      {"accept-language", "en-US,en;q=0.9"},
      {"user-agent", std::string(kRegistrationUserAgent)},
      {"sec-fetch-dest", "empty"},
      {"sec-fetch-mode", "cors"},
      {"sec-fetch-site", "cross-site"},
      {"origin", options_.base_url},
      {"referer", options_.messages_url + "/"},
  };
  for (const auto& [n, v] : want) {
    auto it = seen.find(n);
    if (it == seen.end()) {
      violation(fmt::format("{}: header {} missing", where, n));
    } else if (it->second != v) {
      violation(fmt::format("{}: header {} is {:?}, want {:?}", where, n, it->second, v));
    }
  }
}

// Checks the method, the headers, the order and escaping of the body and its exact set of keys.
// Only a body that does not parse gives nullopt; otherwise the form is returned despite
// violations, so that callers can check the values as well.
std::optional<std::map<std::string, std::string>> Registration::checkForm(const RegRequest& r, std::string_view where,
                                                                          const std::vector<std::string>& keys) {
  if (r.method != "POST") violation(fmt::format("{}: method {}", where, r.method));
  checkHeaders(r, where);
  std::string why;
  auto pairs = ParseFormBody(r.body, why);
  if (!pairs) {
    violation(fmt::format("{}: body is not a form: {}", where, why));
    return std::nullopt;
  }
  std::map<std::string, std::string> form;
  std::string canonical;
  std::string previous;
  for (const auto& [k, v] : *pairs) {
    if (form.count(k)) violation(fmt::format("{}: key {} sent twice", where, k));
    // Each key must be greater than the one before it, so a key repeated right after itself is
    // reported here as well as above. The first key has nothing to be compared with.
    if (!form.empty() && k <= previous) violation(fmt::format("{}: key {} out of sorted order", where, k));
    previous = k;
    form[k] = v;
    if (!canonical.empty()) canonical += '&';
    canonical += FormEscape(k) + "=" + FormEscape(v);
  }
  // Rebuilding the body from the decoded pairs shows spellings that decode alike: "%2f" instead of
  // "%2F", or "%20" instead of '+', gives a different string.
  if (canonical != r.body) violation(fmt::format("{}: body is not canonically escaped", where));
  std::vector<std::string> got;
  for (const auto& [k, v] : form) got.push_back(k);
  // The map holds each key once and in order, so this comparison finds missing and additional keys
  // only; repeats and wrong order were reported in the loop.
  if (got != keys) violation(fmt::format("{}: keys [{}], want [{}]", where, fmt::join(got, ","), fmt::join(keys, ",")));
  return form;
}

// Checks the four fields that both ICDC requests share. A missing one reads as an empty string,
// which is neither a decimal nor a UUID, so it is reported with the same message as a wrong value.
bool Registration::checkCommon(const std::map<std::string, std::string>& form, std::string_view where) {
  const size_t before = violations_.size();
  auto get = [&](const std::string& k) {
    auto it = form.find(k);
    return it == form.end() ? std::string() : it->second;
  };
  int64_t fbid = 0;
  if (!parseDecimal(get("fbid"), fbid) || fbid != options_.account)
    violation(fmt::format("{}: fbid {:?} is not the account {}", where, get("fbid"), options_.account));
  if (!valid_cats_.count(get("fb_cat"))) violation(fmt::format("{}: fb_cat is not a CAT this server issued", where));
  int64_t app = 0;
  if (!parseDecimal(get("app_id"), app) || app != options_.app_id)
    violation(fmt::format("{}: app_id {:?}, want {}", where, get("app_id"), options_.app_id));
  if (!isUUIDv4(get("device_id")))
    violation(fmt::format("{}: device_id {:?} is not a lower-case version-4 UUID", where, get("device_id")));
  return violations_.size() == before;
}

// Violations are recorded but do not change the answer: the client still gets the account's list
// and sequence number. Only a queued fault replaces them.
RegResponse Registration::fetch(const RegRequest& r) {
  std::lock_guard lk(mu_);
  ++counts_[Endpoint::kFetch];
  if (auto f = takeFault(Endpoint::kFetch)) return {f->status, "application/json", f->body};
  auto form = checkForm(r, "icdc fetch", kFetchKeys);
  if (form) checkCommon(*form, "icdc fetch");
  // An account without a list gets an empty one here, which is answered with no identities and the
  // sequence number of a default AccountList.
  const AccountList& list = lists_[options_.account];
  std::string ids;
  // The stored order is kept, because a new device must append its key to this very list and send
  // its own position in it.
  for (const auto& k : list.keys) {
    if (!ids.empty()) ids += ',';
    ids += '"' + EncodeURLBase64(asView(k)) + '"';
  }
  return {200, "application/json", fmt::format(R"({{"device_identities":[{}],"icdc_seq":{},"status":200}})", ids, list.seq)};
}

// Works in three stages: decode and check the form, check the signed list against the account's
// current one, then store. The first two only collect violations, and the list and devices stay as
// they were until the request has got past both refusals further down.
RegResponse Registration::registerDevice(const RegRequest& r) {
  std::lock_guard lk(mu_);
  ++counts_[Endpoint::kRegister];
  if (auto f = takeFault(Endpoint::kRegister)) return {f->status, "application/json", f->body};
  const size_t before = violations_.size();
  const std::string where = "icdc register";
  auto form = checkForm(r, where, kRegisterKeys);
  // A refusal is still an HTTP 200; the refusing status stands inside the JSON next to a device
  // number of 0.
  auto refuse = [](int status) {
    return RegResponse{200, "application/json",
                       fmt::format(R"({{"icdc_success":false,"product":"msgr","status":{},"type":"refused","wa_device_id":0}})",
                                   status)};
  };
  if (!form) return refuse(400);
  checkCommon(*form, where);
  // Decodes one field and checks its length; size 0 accepts any length. Failures are recorded at
  // once and give nullopt, so the checks below need only test for a value and a bad field is not
  // reported twice.
  auto bytesOf = [&](const std::string& key, size_t size) -> std::optional<std::string> {
    auto it = form->find(key);
    auto b = it == form->end() ? std::nullopt : DecodeStdBase64(it->second);
    if (!b) {
      violation(fmt::format("{}: {} is not padded standard Base64", where, key));
      return std::nullopt;
    }
    if (size && b->size() != size) {
      violation(fmt::format("{}: {} holds {} bytes, want {}", where, key, b->size(), size));
      return std::nullopt;
    }
    return b;
  };
  auto regid = bytesOf("e_regid", 4);
  auto keytype = bytesOf("e_keytype", 1);
  auto ident = bytesOf("e_ident", 32);
  auto skey_id = bytesOf("e_skey_id", 3);
  auto skey_val = bytesOf("e_skey_val", 32);
  auto skey_sig = bytesOf("e_skey_sig", 64);
  auto list_bytes = bytesOf("icdc_list", 0);
  auto ihash = bytesOf("ihash", 10);
  if (keytype && (*keytype)[0] != 5) violation(fmt::format("{}: e_keytype is {}, want 5", where, uint8_t((*keytype)[0])));
  if (ident && skey_val && skey_sig) {
    // The signature covers the key in its serialized form, the type byte 5 followed by the 32 key
    // bytes, 33 bytes in all. Verifying over the bare key would refuse correct clients.
    std::string serialized = std::string(1, '\x05') + *skey_val;
    e2ee::Signature64 sig;
    std::copy_n(skey_sig->begin(), 64, sig.begin());
    if (!e2ee::VerifyXEdDSA(toKey(*ident), {reinterpret_cast<const uint8_t*>(serialized.data()), serialized.size()}, sig))
      violation(fmt::format("{}: e_skey_sig does not verify with e_ident", where));
  }
  int64_t form_seq = 0, form_ts = 0;
  if (!parseDecimal((*form)["icdc_seq"], form_seq)) violation(fmt::format("{}: icdc_seq is not a decimal", where));
  if (!parseDecimal((*form)["icdc_ts"], form_ts)) violation(fmt::format("{}: icdc_ts is not a decimal", where));

  AccountList& account = lists_[options_.account];
  std::vector<std::string> devices;
  // Without a readable identity key there is nothing to verify the list against, so the list
  // checks are skipped; the undecodable field has already been reported.
  if (ident && list_bytes) {
    std::string why;
    auto signed_list = ParseWireSignedList(*list_bytes, why);
    std::optional<WireIdentityList> list;
    if (!signed_list) {
      violation(fmt::format("{}: icdc_list is not a SignedICDCIdentityList: {}", where, why));
    } else if (!signed_list->details || !signed_list->signature || signed_list->signature->size() != 64) {
      violation(fmt::format("{}: icdc_list lacks details or a 64-byte signature", where));
    } else {
      e2ee::Signature64 sig;
      std::copy_n(signed_list->signature->begin(), 64, sig.begin());
      // The signature is verified over the details exactly as received. Parsing and serializing
      // them again could change the bytes and break a correct signature.
      const std::string& d = *signed_list->details;
      if (!e2ee::VerifyXEdDSA(toKey(*ident), {reinterpret_cast<const uint8_t*>(d.data()), d.size()}, sig))
        violation(fmt::format("{}: the identity list's signature does not verify with e_ident", where));
      list = ParseWireIdentityList(d, why);
      if (!list) violation(fmt::format("{}: details are not an ICDCIdentityList: {}", where, why));
    }
    if (list) {
      devices = list->devices;
      if (!list->seq || !list->timestamp || !list->signing_index)
        violation(fmt::format("{}: the identity list lacks seq, timestamp or signingDeviceIndex", where));
      for (const auto& dev : devices) {
        if (dev.size() != 32) violation(fmt::format("{}: a listed device key holds {} bytes", where, dev.size()));
      }
      // Works out the list the client should have sent. With known keys A and B at seq 4, a new
      // key C must give A, B, C with seq 5 and index 2. If B registers again, the list stays A, B
      // with seq 4 and index 1.
      std::vector<std::string> known;
      for (const auto& k : account.keys) known.emplace_back(asView(k));
      const bool listed = std::find(known.begin(), known.end(), *ident) != known.end();
      std::vector<std::string> want = known;
      int64_t want_seq = account.seq;
      int64_t want_index = std::find(known.begin(), known.end(), *ident) - known.begin();
      if (!listed) {
        want.push_back(*ident);
        ++want_seq;
        want_index = static_cast<int64_t>(known.size());
      }
      // The order counts too: a list with the right keys in another order is reported here,
      // although its ihash would be the same.
      if (devices != want)
        violation(fmt::format("{}: the list has {} devices, want the account's {} {}", where, devices.size(),
                              known.size(), listed ? "unchanged" : "and the new key"));
      if (list->seq && *list->seq != want_seq) violation(fmt::format("{}: list seq {}, want {}", where, *list->seq, want_seq));
      if (list->signing_index && *list->signing_index != want_index)
        violation(fmt::format("{}: signingDeviceIndex {}, want {}", where, *list->signing_index, want_index));
      // The sequence number and the time travel twice, once in the signed list and once as plain
      // form fields, and both copies must agree.
      if (list->seq && form_seq != *list->seq)
        violation(fmt::format("{}: icdc_seq {} differs from the list's {}", where, form_seq, *list->seq));
      if (list->timestamp && form_ts != *list->timestamp)
        violation(fmt::format("{}: icdc_ts {} differs from the list's {}", where, form_ts, *list->timestamp));
      // A skew limit of 0 turns this check off, which suits clocks that a test sets freely.
      if (options_.max_clock_skew > 0 && std::llabs(form_ts - now()) > options_.max_clock_skew)
        violation(fmt::format("{}: icdc_ts {} is more than {} s from now", where, form_ts, options_.max_clock_skew));
      // The hash is taken over the list as sent, so a wrong list with a matching hash is reported
      // for the list alone.
      if (ihash && *ihash != IdentitiesHash(devices))
        violation(fmt::format("{}: ihash is not the hash of the listed identities", where));
    }
  }
  if (violations_.size() != before) return refuse(400);
  // Scripted statuses are taken only here, after the checks, so a request refused for violations
  // leaves the queue for a later one. The request refused here was well formed, and the account
  // still does not change.
  if (!inner_status_.empty()) {
    const int status = inner_status_.front();
    inner_status_.erase(inner_status_.begin());
    return refuse(status);
  }

  // Registered: the list becomes the account's, the device gets a number.
  account.keys.clear();
  for (const auto& dev : devices) account.keys.push_back(toKey(dev));
  int64_t seq = 0;
  parseDecimal((*form)["icdc_seq"], seq);
  account.seq = seq;
  // The signed list is kept byte for byte as received, so its signature still fits when it is
  // handed out.
  account.signed_list = *list_bytes;
  const Key32 key = toKey(*ident);
  int number = 0;
  for (const auto& dev : devices_) {
    // A device is recognised by its identity key within the account. Registering again answers
    // with the number it already has and adds no second record.
    if (dev.account == options_.account && dev.identity == key) number = dev.number;
  }
  if (!number) {
    // A new number is one above the highest the account ever had. Removed devices stay in the list
    // and count here: with 1, 2 and 3 of which 3 was removed, the next is 4.
    for (const auto& dev : devices_) {
      if (dev.account == options_.account) number = std::max(number, dev.number);
    }
    ++number;
    Device dev;
    dev.account = options_.account;
    dev.number = number;
    dev.identity = key;
    dev.registration_id = (uint8_t((*regid)[0]) << 24) | (uint8_t((*regid)[1]) << 16) | (uint8_t((*regid)[2]) << 8) |
                          uint8_t((*regid)[3]);
    // The id is three bytes, high byte first: 00 01 02 gives 258.
    dev.signed_pre_key_id = (uint8_t((*skey_id)[0]) << 16) | (uint8_t((*skey_id)[1]) << 8) | uint8_t((*skey_id)[2]);
    dev.uuid = (*form)["device_id"];
    dev.signed_pre_key = toKey(*skey_val);
    dev.signed_pre_key_signature = *skey_sig;
    devices_.push_back(dev);
  }
  return {200, "application/json",
          fmt::format(R"({{"icdc_success":true,"product":"msgr","status":200,"type":"registered","wa_device_id":{}}})",
                      number)};
}

// Checks the query's fixed fields, its name header and the session cookie, then answers with a new
// token. As in fetch, violations are recorded but do not hold back the answer.
RegResponse Registration::cat(const RegRequest& r) {
  std::lock_guard lk(mu_);
  ++counts_[Endpoint::kCAT];
  if (auto f = takeFault(Endpoint::kCAT)) return {f->status, "application/json", f->body};
  const std::string where = "MAWCatQuery";
  std::string why;
  auto pairs = ParseFormBody(r.body, why);
  std::map<std::string, std::string> form;
  // Serve has parsed this body before it came here. If a name is repeated, the last value counts.
  if (pairs) {
    for (const auto& [k, v] : *pairs) form[k] = v;
  }
  const std::map<std::string, std::string> want = {{"doc_id", std::string(kCATDocID)},
                                                   {"variables", "{}"},
                                                   {"__jssesw", "1"},
                                                   {"server_timestamps", "true"},
                                                   {"fb_api_caller_class", "RelayModern"}};
  for (const auto& [k, v] : want) {
    // A missing field reads as an empty string through the map and is reported with the value that
    // was wanted.
    if (form[k] != v) violation(fmt::format("{}: {} is {:?}, want {:?}", where, k, form[k], v));
  }
  bool friendly = false, cookie = false;
  for (const auto& [name, value] : r.headers) {
    const std::string n = lower(name);
    if (n == "x-fb-friendly-name") friendly = value == kCATQuery;
    // Here the cookie is required, the opposite of the ICDC requests, where checkHeaders reports
    // any cookie at all.
    if (n == "cookie") cookie = value.find("xs=") != std::string::npos;
  }
  if (!friendly) violation(fmt::format("{}: x-fb-friendly-name is not {}", where, kCATQuery));
  if (!cookie) violation(fmt::format("{}: no session cookie", where));
  if (!cat_errors_.empty()) {
    const int64_t code = cat_errors_.front();
    cat_errors_.erase(cat_errors_.begin());
    // The queued code 0 stands for an answer that is well formed but carries no token; other codes
    // become an error answer. In neither case is a token issued.
    if (code == 0) return {200, "application/json", R"(for (;;);{"data":{},"extensions":{"is_final":true}})"};
    return {200, "application/json",
            fmt::format(R"(for (;;);{{"error":{},"errorSummary":"Sorry","errorDescription":"CAT refused"}})", code)};
  }
  std::string token = issueCAT();
  return {200, "application/json",
          fmt::format(R"(for (;;);{{"__ar":1,"data":{{"secure_message_over_wa_cat_query":{{"encrypted_serialized_cat":"{}",)"
                      R"("expiration_time_in_seconds":{}}}}},"extensions":{{"is_final":true}}}})",
                      token, now() + kCATLifetime)};
}

// ---- controls ----------------------------------------------------------------------

void Registration::SeedIdentities(int64_t account, std::vector<Key32> keys, int64_t seq) {
  // Replaces the whole list and drops the signed copy, which would no longer match the keys. No
  // device records are made, so seeded identities appear in List but not in Devices.
  std::lock_guard lk(mu_);
  lists_[account] = AccountList{std::move(keys), seq, {}};
}

// Returns a copy, so the caller can read it without the lock. An unknown account gives an empty
// list and is not added to the map.
Registration::AccountList Registration::List(int64_t account) const {
  std::lock_guard lk(mu_);
  auto it = lists_.find(account);
  return it == lists_.end() ? AccountList{} : it->second;
}

// The caller must hold mu_; IssueCAT is the variant that takes it. Tokens are numbered from 1 by
// the count issued so far, so the first is metasim-cat-1 and none repeats.
std::string Registration::issueCAT() {
  std::string token = fmt::format("metasim-cat-{}", issued_.size() + 1);
  issued_.push_back(token);
  valid_cats_.insert(token);
  cat_expiry_[token] = now() + kCATLifetime;
  return token;
}

std::string Registration::IssueCAT() {
  std::lock_guard lk(mu_);
  return issueCAT();
}

void Registration::ExpireCATs() {
  std::lock_guard lk(mu_);
  // An expiry of 0 lies before any present time, so CheckCAT finds these tokens expired rather
  // than unknown. Tokens issued later get a full lifetime again.
  for (auto& [token, expiry] : cat_expiry_) expiry = 0;
}

Registration::CATCheck Registration::CheckCAT(std::string_view token, int64_t account) const {
  std::lock_guard lk(mu_);
  // Every issued token is compared, in constant time, so the answer's
  // timing says nothing about how much of a guess was right.
  const std::pair<const std::string, int64_t>* found = nullptr;
  // The loop goes on after a match for the same reason. An empty token is never found, even if the
  // page had none and an empty entry stands in the map.
  for (const auto& entry : cat_expiry_) {
    if (entry.first.size() == token.size() && !entry.first.empty() &&
        CRYPTO_memcmp(entry.first.data(), token.data(), token.size()) == 0) {
      found = &entry;
    }
  }
  if (!found) return CATCheck::kUnknown;
  // A token counts as expired from the very second of its expiry. This is tested before the
  // account, so an expired token presented for another account is answered as expired.
  if (found->second <= now()) return CATCheck::kExpired;
  // This server issues CATs for its one account only.
  if (account != options_.account) return CATCheck::kOtherAccount;
  return CATCheck::kValid;
}

// Does for any account what a registration does for the server's own: appends the identity, raises
// seq by one and gives the next number. Nothing is checked, and a key that is already listed would
// be added again. `sign` is called with mu_ held, so it must not call back into this object.
int Registration::AddSimulatedDevice(int64_t account, Device device,
                                     const std::function<std::string(const std::string&)>& sign) {
  std::lock_guard lk(mu_);
  AccountList& list = lists_[account];
  e2ee::pb::ICDCIdentityList details;
  for (const auto& k : list.keys) details.add_devices(std::string(asView(k)));
  details.add_devices(std::string(asView(device.identity)));
  details.set_seq(static_cast<int32_t>(list.seq + 1));
  details.set_timestamp(now());
  // The new key goes last, so its index is the old length: with two keys in the list it is 2.
  // list.keys must therefore grow only after this line.
  details.set_signingdeviceindex(static_cast<int32_t>(list.keys.size()));
  e2ee::pb::SignedICDCIdentityList signed_list;
  signed_list.set_details(details.SerializeAsString());
  // The signature is made over the serialized details as stored in the message, the same bytes a
  // reader will verify.
  signed_list.set_signature(sign(signed_list.details()));
  list.keys.push_back(device.identity);
  list.seq += 1;
  list.signed_list = signed_list.SerializeAsString();
  int number = 0;
  for (const auto& dev : devices_) {
    if (dev.account == account) number = std::max(number, dev.number);
  }
  device.account = account;
  device.number = number + 1;
  devices_.push_back(device);
  return device.number;
}

// The record is only marked, so it still shows in Devices and its number is not given out again.
// The account's identity list keeps the key. False means that no such device exists or that it was
// removed before.
bool Registration::RemoveDevice(int64_t account, int number) {
  std::lock_guard lk(mu_);
  for (auto& dev : devices_) {
    if (dev.account == account && dev.number == number && !dev.removed) {
      dev.removed = true;
      return true;
    }
  }
  return false;
}

std::vector<Registration::Device> Registration::Devices() const { return DevicesOf(options_.account); }

// Returns copies in the order of registration, including removed devices, which callers tell apart
// by their flag.
std::vector<Registration::Device> Registration::DevicesOf(int64_t account) const {
  std::lock_guard lk(mu_);
  std::vector<Device> out;
  for (const auto& d : devices_) {
    if (d.account == account) out.push_back(d);
  }
  return out;
}

// Faults queue up per endpoint and are used in order, one per request. The body is sent as it is,
// so it may be broken JSON.
void Registration::FailNext(Endpoint endpoint, int status, std::string body) {
  std::lock_guard lk(mu_);
  faults_[endpoint].push_back({status, std::move(body)});
}

void Registration::InnerStatusNext(int status) {
  std::lock_guard lk(mu_);
  inner_status_.push_back(status);
}

// Code 0 asks for an answer without a CAT instead of an error.
void Registration::CATErrorNext(int64_t code) {
  std::lock_guard lk(mu_);
  cat_errors_.push_back(code);
}

std::vector<std::string> Registration::Violations() const {
  std::lock_guard lk(mu_);
  return violations_;
}

void Registration::OnViolation(std::function<void(const std::string&)> f) {
  std::lock_guard lk(mu_);
  on_violation_ = std::move(f);
}

int Registration::Count(Endpoint endpoint) const {
  std::lock_guard lk(mu_);
  auto it = counts_.find(endpoint);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> Registration::IssuedCATs() const {
  std::lock_guard lk(mu_);
  return issued_;
}

// Sets up a server that expects what this page tells the client: the app id and CAT are read from
// the page text itself, so the requests that follow can be checked against them. It is a text
// search, not a JSON parser, and whatever it does not find keeps its default.
std::unique_ptr<Registration> NewRegistrationForPage(std::string_view page, int64_t account,
                                                     const std::string& base_url, bool messenger_domain) {
  Registration::Options o;
  o.account = account;
  o.base_url = base_url;
  o.messages_url = messenger_domain ? base_url + "/" : base_url + "/messages";
  // The page's MessengerWebInitData: its app id and CAT text.
  const size_t init = page.find("\"MessengerWebInitData\"");
  if (init != std::string_view::npos) {
    // The search starts at the marker, so an "appId" earlier in the page is not taken by mistake.
    std::string_view rest = page.substr(init);
    auto after = [&](std::string_view key) -> std::string_view {
      size_t p = rest.find(key);
      if (p == std::string_view::npos) return {};
      p += key.size();
      while (p < rest.size() && (rest[p] == ' ' || rest[p] == ':' || rest[p] == '\n')) ++p;
      return rest.substr(p);
    };
    std::string_view app = after("\"appId\"");
    int64_t id = 0;
    // Only a bare number is read: if the value is missing or quoted, nothing is parsed and the id
    // stays 0.
    std::from_chars(app.data(), app.data() + app.size(), id);
    o.app_id = id;
    std::string_view cat = after("\"encrypted_serialized_cat\"");
    if (!cat.empty() && cat[0] == '"') {
      // The token runs to the next quote and is kept as written; escapes inside it are not
      // decoded.
      const size_t end = cat.find('"', 1);
      if (end != std::string_view::npos) o.page_cat = std::string(cat.substr(1, end - 1));
    }
  }
  return std::make_unique<Registration>(std::move(o));
}

std::vector<std::string> RunRegistrationCommand(Registration& reg, const std::vector<std::string_view>& w) {
  // icdc fail fetch|register STATUS | icdc malformed fetch|register |
  // icdc inner STATUS | icdc devices | cat error CODE | cat empty
  auto endpoint = [](std::string_view s) -> std::optional<Registration::Endpoint> {
    if (s == "fetch") return Registration::Endpoint::kFetch;
    if (s == "register") return Registration::Endpoint::kRegister;
    return std::nullopt;
  };
  auto number = [](std::string_view s, int64_t lo, int64_t hi) -> std::optional<int64_t> {
    int64_t v = 0;
    // The whole word must be a number within the bounds: for 100 to 599, "500" passes, while
    // "500x", "99" and "600" do not.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
    return v;
  };
  // The conditions run from left to right, so words are read only once the count is known to fit,
  // and the values taken in the body are known to exist. A command that misses on any point falls
  // through to the usage line.
  if (w.size() == 4 && w[0] == "icdc" && w[1] == "fail" && endpoint(w[2]) && number(w[3], 100, 599)) {
    reg.FailNext(*endpoint(w[2]), static_cast<int>(*number(w[3], 100, 599)), R"({"error":"refused"})");
    return {fmt::format("the next {} answer has status {}", w[2], w[3])};
  }
  if (w.size() == 3 && w[0] == "icdc" && w[1] == "malformed" && endpoint(w[2])) {
    // The status is 200 and the JSON breaks off inside the array, so the client meets the error
    // when it parses the body, not at the HTTP status.
    reg.FailNext(*endpoint(w[2]), 200, "{\"device_identities\":[");
    return {fmt::format("the next {} answer is malformed", w[2])};
  }
  if (w.size() == 3 && w[0] == "icdc" && w[1] == "inner" && number(w[2], 0, 999)) {
    reg.InnerStatusNext(static_cast<int>(*number(w[2], 0, 999)));
    return {fmt::format("the next register answer has inner status {}", w[2])};
  }
  if (w.size() == 2 && w[0] == "icdc" && w[1] == "devices") {
    std::vector<std::string> out;
    for (const auto& d : reg.Devices()) out.push_back(fmt::format("device {}:{} uuid {}", d.account, d.number, d.uuid));
    if (out.empty()) out.push_back("no devices registered");
    return out;
  }
  // The lower bound is 1 because a queued 0 means an answer without a CAT, which has its own
  // command below.
  if (w.size() == 3 && w[0] == "cat" && w[1] == "error" && number(w[2], 1, INT32_MAX)) {
    reg.CATErrorNext(*number(w[2], 1, INT32_MAX));
    return {fmt::format("the next CAT answer has error {}", w[2])};
  }
  if (w.size() == 2 && w[0] == "cat" && w[1] == "empty") {
    reg.CATErrorNext(0);
    return {"the next CAT answer has no CAT"};
  }
  // Wrong words, counts and numbers all end here, and nothing has been queued by then.
  return {"error: usage: icdc fail fetch|register STATUS | icdc malformed fetch|register | icdc inner STATUS | "
          "icdc devices | cat error CODE | cat empty"};
}

}  // namespace corvane::metasim
