/*
 * Writes JSON straight into the caller's string and reads it by moving one offset through a text
 * view. On the writing side, values and keys first run sep(), which adds a comma unless the spot
 * follows a key or opens a container. On the reading side, a finished value sets need_comma_,
 * while an opened container or a member's colon clears it; NextMember and NextElement rely on that
 * flag. A caller therefore has to read or skip the value after each true result before asking for
 * the next one. The viewed text must outlive the reader and the views it returns.
 */
#include "core/json.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/base64.h"

namespace corvane::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
size_t utf8SeqLen(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  // Reads s[i] unchecked, so i must be below s.size().
  uint8_t c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 could only spell code points below 0x80 in two bytes, so the range
  // starts at 0xC2. A stray continuation byte (0x80 to 0xBF) matches no range and ends in the
  // final return 0. Example: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    // The length test comes first so that a sequence cut off by the end of the text is never read
    // past it.
    if (n < 2 || (b(i + 1) & 0xC0) != 0x80) return 0;
    *cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    // E0 followed by a byte below A0 would be an overlong form of a code point under 0x800.
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogates
    *cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80)
      return 0;
    // The same overlong rule for code points under 0x10000.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    // F4 8F is the highest valid start; anything above it would pass U+10FFFF.
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    *cp = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
    return 4;
  }
  return 0;
}

// Does not check cp: the caller has to replace surrogates first. Example: 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

}  // namespace

// Bytes from start to i are pending plain text, copied in one append when something needs escaping
// or the input ends. It does not call sep(), so keys and values can both use it.
void JsonWriter::AppendString(std::string& out, std::string_view v) {
  out.reserve(out.size() + v.size() + 2);
  out += '"';
  size_t i = 0;
  size_t start = 0;
  while (i < v.size()) {
    uint8_t c = static_cast<uint8_t>(v[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    out.append(v.data() + start, i - start);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      ++i;
      start = i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8SeqLen(v, i, &cp);
    if (n == 0) {
      out += "\ufffd";
      // Skips a single byte, so a valid character right after a broken lead byte survives: C3 41
      // gives U+FFFD and then 'A'.
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(v.data() + i, n);
      i += n;
    }
    start = i;
  }
  out.append(v.data() + start, i - start);
  out += '"';
}

void JsonWriter::Int(int64_t v) {
  sep();
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Double(double v) {
  sep();
  if (!std::isfinite(v)) {
    // Not representable in JSON; callers avoid it. Write null rather than
    // producing invalid output.
    out_ += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Zero is excluded because it is below 1e-6 yet has to come out as plain "0". With these bounds
  // 1e-7 uses an exponent, while 1e20 is written out with all its digits.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // Shorten "e-07" to "e-7" and "e+21" to "e+21".
    std::string s(buf, r.ptr);
    // For "1e-07" e is 1 and s[3] is '0', so that digit is dropped. "1e-10" and "1e+21" have
    // another digit there and stay whole.
    size_t e = s.find('e');
    if (e != std::string::npos && e + 3 < s.size() + 1 && s.size() >= e + 4 && s[e + 2] == '0') {
      s.erase(e + 2, 1);
    }
    out_ += s;
    return;
  }
  // Without a precision argument to_chars picks the shortest digits that read back as the same
  // double.
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out_.append(buf, r.ptr);
}

void JsonWriter::String(std::string_view v) {
  sep();
  AppendString(out_, v);
}

void JsonWriter::Bytes(const uint8_t* data, size_t size) {
  sep();
  // The Base64 alphabet holds nothing that JSON must escape, so the text goes between the quotes
  // directly.
  out_ += '"';
  Base64EncodeAppend(out_, data, size);
  out_ += '"';
}

void JsonWriter::Raw(std::string_view json) {
  sep();
  // Writing nothing here would leave a key without a value. Text that is not empty is not checked;
  // the caller must pass one complete JSON value.
  if (json.empty()) {
    out_ += "null";
  } else {
    out_ += json;
  }
}

void JsonWriter::Key(std::string_view name) {
  sep();
  AppendString(out_, name);
  out_ += ':';
  // Set only after the key's own sep() call, so that the next value's sep() clears it and writes
  // no comma between colon and value.
  after_key_ = true;
}

// ---------------------------------------------------------------------------

const Error& ErrJsonSyntax() {
  static const Error& e = Error::Sentinel("invalid json");
  return e;
}

Error JsonReader::SyntaxError(std::string_view what) const {
  // The offset is wherever pos_ stands at the call, and the sentinel stays in the chain for Is().
  // The text reads like "expected colon at offset 4: invalid json".
  return Error::Wrapf(ErrJsonSyntax(), "{} at offset {}", what, pos_);
}

void JsonReader::skipWs() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++pos_;
    } else {
      break;
    }
  }
}

bool JsonReader::AtEnd() {
  skipWs();
  return pos_ >= text_.size();
}

// Judges by the first byte alone: "tx" reports kBool, and only ReadBool finds the literal
// malformed. Nothing but white space is consumed.
JsonKind JsonReader::Peek() {
  skipWs();
  if (pos_ >= text_.size()) return JsonKind::kNone;
  switch (text_[pos_]) {
    case 'n': return JsonKind::kNull;
    case 't':
    case 'f': return JsonKind::kBool;
    case '"': return JsonKind::kString;
    case '[': return JsonKind::kArray;
    case '{': return JsonKind::kObject;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return JsonKind::kNumber;
    default: return JsonKind::kNone;
  }
}

Error JsonReader::ReadNull() {
  skipWs();
  // substr() clamps at the end of the text, so a short input simply compares unequal. The byte
  // after the literal is not examined; in "nullx" the 'x' is left for the next call to meet.
  if (text_.substr(pos_, 4) != "null") return SyntaxError("expected null");
  pos_ += 4;
  need_comma_ = true;
  return Error();
}

Result<bool> JsonReader::ReadBool() {
  skipWs();
  if (text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    need_comma_ = true;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    need_comma_ = true;
    return false;
  }
  return SyntaxError("expected boolean");
}

// Scans with a local index and moves pos_ only on success, so a failure reports the offset where
// the number began. It leaves need_comma_ alone because ReadRaw also uses it for numbers nested
// inside a value.
Result<std::string_view> JsonReader::scanNumber() {
  size_t start = pos_;
  auto digit = [&](size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  size_t i = pos_;
  if (i < text_.size() && text_[i] == '-') ++i;
  if (!digit(i)) return SyntaxError("invalid number");
  // A leading zero ends the integer part: "012" yields the token "0" and leaves "12" behind.
  if (text_[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < text_.size() && text_[i] == '.') {
    ++i;
    if (!digit(i)) return SyntaxError("invalid number");
    while (digit(i)) ++i;
  }
  if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (!digit(i)) return SyntaxError("invalid number");
    while (digit(i)) ++i;
  }
  pos_ = i;
  return text_.substr(start, i - start);
}

Result<std::string_view> JsonReader::ReadNumberToken() {
  skipWs();
  auto tok = scanNumber();
  if (tok.ok()) need_comma_ = true;
  return tok;
}

namespace {
// Used for well-formed numbers that do not fit the requested type, so the error does not carry
// ErrJsonSyntax in its chain.
Error numberError(std::string_view tok, std::string_view type) {
  return Error::Format("json: cannot unmarshal number {} into value of type {}", tok, type);
}
}  // namespace

Result<int64_t> JsonReader::ReadInt64() {
  auto tok = ReadNumberToken();
  if (!tok.ok()) return tok.error();
  int64_t v = 0;
  auto [p, ec] = std::from_chars(tok->data(), tok->data() + tok->size(), v);
  // Both tests are needed: a value out of range sets ec, while "1.0" or "1e3" stops the conversion
  // before the end of the token. The token has already been consumed when this fails.
  if (ec != std::errc() || p != tok->data() + tok->size()) return numberError(*tok, "int64");
  return v;
}

Result<uint64_t> JsonReader::ReadUint64() {
  auto tok = ReadNumberToken();
  if (!tok.ok()) return tok.error();
  uint64_t v = 0;
  // This also refuses "-0".
  if (!tok->empty() && (*tok)[0] == '-') return numberError(*tok, "uint64");
  auto [p, ec] = std::from_chars(tok->data(), tok->data() + tok->size(), v);
  if (ec != std::errc() || p != tok->data() + tok->size()) return numberError(*tok, "uint64");
  return v;
}

Result<double> JsonReader::ReadDouble() {
  auto tok = ReadNumberToken();
  if (!tok.ok()) return tok.error();
  double v = 0;
  auto [p, ec] = std::from_chars(tok->data(), tok->data() + tok->size(), v);
  // A number beyond the range of double, such as 1e400, is an error rather than infinity.
  if (ec != std::errc() || p != tok->data() + tok->size()) return numberError(*tok, "float64");
  return v;
}

namespace {

// Length of the leading run of bytes that need no attention inside a string
// (anything but '"', '\\', control characters and non-ASCII bytes), looked
// at eight bytes at a time: LightSpeed payloads travel as long JSON strings.
size_t plainRun(const char* p, size_t n) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    // Subtracting one from a zero byte borrows into its high bit, and ~v drops bytes whose high
    // bit was already set. XOR with a repeated character turns each match into such a zero byte.
    auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    for (; i + 8 <= n; i += 8) {
      uint64_t x;
      // memcpy allows the load at any alignment.
      std::memcpy(&x, p + i, 8);
      // Flags a byte that is '"', '\\', below 0x20 or 0x80 and above; the
      // lowest flag is always exact.
      uint64_t stop = zeroByte(x ^ (kOnes * '"')) | zeroByte(x ^ (kOnes * '\\')) | ((x - kOnes * 0x20) & ~x) | x;
      stop &= kHigh;
      // A borrow can only spread upwards from a byte that is truly flagged, so false flags sit
      // above a real one and the lowest can be used. In little-endian order that is the earliest
      // byte: a flag at bit 23 gives 23 >> 3 = 2.
      if (stop) return i + (static_cast<size_t>(std::countr_zero(stop)) >> 3);
    }
  }
  // Handles the last bytes that do not fill a word, and the whole run on big-endian machines.
  for (; i < n; ++i) {
    auto c = static_cast<uint8_t>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return i;
}

}  // namespace

// Starts at the opening quote and stops just after the closing one. A null out checks the string
// without storing it, as ReadRaw needs. need_comma_ is left to the caller, because member names
// pass through here too.
Error JsonReader::scanString(std::string* out) {
  if (pos_ >= text_.size() || text_[pos_] != '"') return SyntaxError("expected string");
  ++pos_;
  // Start of the text not yet copied to out. Plain bytes and valid UTF-8 only lengthen this run;
  // escapes and invalid bytes flush it and start a new one.
  size_t run = pos_;
  auto flush = [&](size_t end) {
    if (out) out->append(text_.data() + run, end - run);
  };
  while (pos_ < text_.size()) {
    pos_ += plainRun(text_.data() + pos_, text_.size() - pos_);
    if (pos_ >= text_.size()) break;
    uint8_t c = static_cast<uint8_t>(text_[pos_]);
    if (c == '"') {
      flush(pos_);
      ++pos_;
      return Error();
    }
    if (c < 0x20) return SyntaxError("control character in string");
    if (c == '\\') {
      flush(pos_);
      ++pos_;
      if (pos_ >= text_.size()) break;
      char e = text_[pos_++];
      switch (e) {
        case '"': if (out) *out += '"'; break;
        case '\\': if (out) *out += '\\'; break;
        case '/': if (out) *out += '/'; break;
        case 'b': if (out) *out += '\b'; break;
        case 'f': if (out) *out += '\f'; break;
        case 'n': if (out) *out += '\n'; break;
        case 'r': if (out) *out += '\r'; break;
        case 't': if (out) *out += '\t'; break;
        case 'u': {
          auto hex4 = [&](size_t at, uint32_t* v) {
            if (at + 4 > text_.size()) return false;
            uint32_t r = 0;
            for (size_t k = at; k < at + 4; ++k) {
              char h = text_[k];
              r <<= 4;
              if (h >= '0' && h <= '9') r |= h - '0';
              else if (h >= 'a' && h <= 'f') r |= h - 'a' + 10;
              else if (h >= 'A' && h <= 'F') r |= h - 'A' + 10;
              else return false;
            }
            *v = r;
            return true;
          };
          uint32_t cp = 0;
          if (!hex4(pos_, &cp)) return SyntaxError("invalid unicode escape");
          pos_ += 4;
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t lo = 0;
            if (pos_ + 6 <= text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u' &&
                hex4(pos_ + 2, &lo) && lo >= 0xDC00 && lo < 0xE000) {
              pos_ += 6;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // pos_ is not moved past whatever follows, so an escape after a lone high surrogate
              // is still decoded on its own.
              cp = kReplacement;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = kReplacement;
          }
          if (out) appendUtf8(*out, cp);
          break;
        }
        default:
          return SyntaxError("invalid escape");
      }
      run = pos_;
      continue;
    }
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8SeqLen(text_, pos_, &cp);
    if (n == 0) {
      flush(pos_);
      if (out) appendUtf8(*out, kReplacement);
      // Moves one byte, so decoding resumes at the very next byte and each invalid one gets its
      // own replacement.
      ++pos_;
      run = pos_;
    } else {
      pos_ += n;
    }
  }
  return SyntaxError("unterminated string");
}

Result<std::string> JsonReader::ReadString() {
  skipWs();
  std::string s;
  if (Error e = scanString(&s)) return e;
  need_comma_ = true;
  return s;
}

Result<std::string_view> JsonReader::ReadRaw() {
  skipWs();
  // Taken after the white space, so the returned view begins at the value's first byte; white
  // space inside the value is kept.
  size_t start = pos_;
  // Iterative scan: a stack of container kinds, bounded by kMaxJsonDepth.
  std::vector<char> stack;
  // True where a value must start, false just after one has ended. For [1,{"a":2}] the 1 turns it
  // off, the comma turns it on, '{' consumes "a" and its colon and leaves it on, and the 2 turns
  // it off so that both containers can close.
  bool expect_value = true;
  for (;;) {
    skipWs();
    if (pos_ >= text_.size()) return SyntaxError("unexpected end of input");
    char c = text_[pos_];
    if (expect_value) {
      switch (c) {
        case '{':
        case '[':
          // Adds the containers the caller already opened, so the limit covers the nesting of the
          // whole document.
          if (depth_ + static_cast<int>(stack.size()) >= kMaxJsonDepth) return SyntaxError("exceeded max depth");
          stack.push_back(c);
          ++pos_;
          skipWs();
          // An empty container may close only here, directly after its opener. After a comma a
          // value or name is required, which is how "[1,]" is rejected.
          if (pos_ < text_.size() && text_[pos_] == (c == '{' ? '}' : ']')) {
            ++pos_;
            stack.pop_back();
            expect_value = false;
            break;
          }
          // The first member name is read here and later ones after each comma, so a value in an
          // object is expected only once its colon has been passed.
          if (c == '{') {
            if (Error e = scanString(nullptr)) return e;
            skipWs();
            if (pos_ >= text_.size() || text_[pos_] != ':') return SyntaxError("expected colon");
            ++pos_;
          }
          continue;
        case '"':
          if (Error e = scanString(nullptr)) return e;
          break;
        case 't':
          if (text_.substr(pos_, 4) != "true") return SyntaxError("invalid literal");
          pos_ += 4;
          break;
        case 'f':
          if (text_.substr(pos_, 5) != "false") return SyntaxError("invalid literal");
          pos_ += 5;
          break;
        case 'n':
          if (text_.substr(pos_, 4) != "null") return SyntaxError("invalid literal");
          pos_ += 4;
          break;
        default: {
          auto n = scanNumber();
          if (!n.ok()) return n.error();
        }
      }
      expect_value = false;
    }
    // After a value: close containers or continue with the next element.
    if (stack.empty()) break;
    skipWs();
    if (pos_ >= text_.size()) return SyntaxError("unexpected end of input");
    c = text_[pos_];
    char top = stack.back();
    if (c == ',') {
      ++pos_;
      if (top == '{') {
        skipWs();
        if (Error e = scanString(nullptr)) return e;
        skipWs();
        if (pos_ >= text_.size() || text_[pos_] != ':') return SyntaxError("expected colon");
        ++pos_;
      }
      expect_value = true;
      continue;
    }
    if ((top == '{' && c == '}') || (top == '[' && c == ']')) {
      ++pos_;
      stack.pop_back();
      if (stack.empty()) break;
      // The closed container is itself a finished value, so expect_value stays false and the
      // enclosing container may close or continue.
      continue;
    }
    return SyntaxError("unexpected character");
  }
  need_comma_ = true;
  return text_.substr(start, pos_ - start);
}

Error JsonReader::BeginObject() {
  skipWs();
  if (pos_ >= text_.size() || text_[pos_] != '{') return SyntaxError("expected object");
  // depth_ goes down again only when NextMember or NextElement meets the closing bracket, so a
  // container has to be iterated to its end.
  if (depth_ >= kMaxJsonDepth) return SyntaxError("exceeded max depth");
  ++depth_;
  ++pos_;
  need_comma_ = false;
  return Error();
}

Result<bool> JsonReader::NextMember(std::string& name) {
  skipWs();
  if (pos_ >= text_.size()) return SyntaxError("unexpected end of input");
  // The closing brace is tested before the comma, since no comma precedes it.
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    // The object just closed counts as a finished value of the container around it.
    need_comma_ = true;
    return false;
  }
  if (need_comma_) {
    if (text_[pos_] != ',') return SyntaxError("expected comma");
    ++pos_;
    skipWs();
  }
  // scanString appends, so the previous name has to go first.
  name.clear();
  // After a comma a name is mandatory, so {"a":1,} fails here.
  if (Error e = scanString(&name)) return e;
  skipWs();
  if (pos_ >= text_.size() || text_[pos_] != ':') return SyntaxError("expected colon");
  ++pos_;
  need_comma_ = false;
  return true;
}

Error JsonReader::BeginArray() {
  skipWs();
  if (pos_ >= text_.size() || text_[pos_] != '[') return SyntaxError("expected array");
  if (depth_ >= kMaxJsonDepth) return SyntaxError("exceeded max depth");
  ++depth_;
  ++pos_;
  need_comma_ = false;
  return Error();
}

Result<bool> JsonReader::NextElement() {
  skipWs();
  if (pos_ >= text_.size()) return SyntaxError("unexpected end of input");
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    need_comma_ = true;
    return false;
  }
  if (need_comma_) {
    if (text_[pos_] != ',') return SyntaxError("expected comma");
    ++pos_;
  }
  // A ']' right after the comma is not looked for: "[1,]" returns true and the read of the missing
  // element then fails.
  need_comma_ = false;
  return true;
}

Error ValidateJson(std::string_view text) {
  JsonReader r(text);
  auto raw = r.ReadRaw();
  if (!raw.ok()) return raw.error();
  // ReadRaw stops after the first value, so "1 2" is caught only by this check.
  if (!r.AtEnd()) return r.SyntaxError("trailing data");
  return Error();
}

}  // namespace corvane::core
