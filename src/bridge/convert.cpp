/*
 * Builds the host's message record from a wrapped table message. The row gives ids, thread, text,
 * reply and mentions; blob, sticker and XMA rows are then turned into attachments, in that order.
 * Link attachments pass through a small URL reader that mimics a browser, so that a link-shim
 * address is replaced by the target in its query. Bad input does not stop a conversion: numbers
 * fall back to 0, a mention is dropped, or a URL is kept as it came. No state is kept between
 * calls.
 */
#include "bridge/convert.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <unordered_set>

namespace corvane::bridge {

namespace {

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A finite floating point number, or 0. Infinities and NaN are refused:
// they have no JSON form and would make the whole event unwritable.
double parseCoordinate(std::string_view s) {
  // strtod needs a terminated string, which a view does not promise, hence the copy.
  std::string text(s);
  if (text.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The whole text has to be consumed: "12.5" gives 12.5, while "12.5x" stops early and gives 0.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return 0;
  return v;
}

// Empty fields are kept so that positions in parallel lists stay aligned: "1,,3" gives three
// parts, and an empty input gives one empty part. The parts point into the input.
std::vector<std::string_view> splitComma(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

bool isLikeSticker(int64_t id) {
  return std::find(std::begin(kLikeStickerIds), std::end(kLikeStickerIds), id) != std::end(kLikeStickerIds);
}

Attachment stickerAttachment(const table::LSInsertStickerAttachment& s) {
  Attachment a;
  a.type = "sticker";
  a.url = s.PreviewUrl;
  a.width = s.PreviewWidth;
  a.height = s.PreviewHeight;
  int64_t id = 0;
  // The row's own id comes as text; when it is unreadable or 0, the numeric target id stands in.
  if (!parseInt64(s.AttachmentFbid, id) || id == 0) id = s.TargetId;
  a.stickerId = id;
  return a;
}

// Appends the attachment an XMA row stands for, if any.
void appendXMA(const table::WrappedXMA& x, std::vector<Attachment>& out) {
  if (!x.LSInsertXmaAttachment) return;
  const table::LSInsertXmaAttachment& xma = *x.LSInsertXmaAttachment;
  const table::LSInsertAttachmentCta* cta = x.CTA.get();
  if (cta && cta->Type_ == "xma_map") {
    Attachment a;
    a.type = "location";
    if (!cta->NativeUrl.empty()) {
      auto parts = splitComma(cta->NativeUrl);
      // Anything but exactly two parts leaves the coordinates at their defaults, yet the location
      // is still added with its title. "48.85, 2.35" gives 48.85 and 2.35, the space being
      // trimmed.
      if (parts.size() == 2) {
        a.latitude = parseCoordinate(trimSpace(parts[0]));
        a.longitude = parseCoordinate(trimSpace(parts[1]));
      }
    }
    a.fileName = xma.TitleText;
    a.description = xma.SubtitleText;
    out.push_back(std::move(a));
    return;
  }
  // A poll call-to-action yields no attachment at all, not even a link.
  if (cta && cta->Type_.size() > 8 && cta->Type_.starts_with("xma_poll_")) return;
  std::string target;
  // The call-to-action's URL wins; the row's own URL is read only when there is no call-to-action
  // or its URL is empty.
  if (cta && !cta->ActionUrl.empty()) {
    target = extractURLFromLPHP(cta->ActionUrl);
  } else if (!xma.ActionUrl.empty()) {
    target = extractURLFromLPHP(xma.ActionUrl);
  }
  // A preview image alone is enough to keep the link, which then has an empty url.
  if (target.empty() && xma.PreviewUrl.empty()) return;
  Attachment a;
  a.type = "link";
  a.url = std::move(target);
  a.previewUrl = xma.PreviewUrl;
  a.fileName = xma.TitleText;
  a.description = xma.SubtitleText;
  a.sourceText = xma.SourceText;
  a.width = xma.PreviewWidth;
  a.height = xma.PreviewHeight;
  out.push_back(std::move(a));
}

}  // namespace

bool parseInt64(std::string_view s, int64_t& out) {
  // from_chars does not take a leading '+', so it is stripped here. The second check refuses
  // "+-5", which would otherwise be read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return false;
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Overflow shows up in ec, trailing text in end. "12x" fails although 12 may already be in out,
  // so callers must reset or discard the value after a failure.
  return ec == std::errc() && end == s.data() + s.size();
}

// Without a message row the result is a default Message, even if attachment rows are present.
Message convertWrappedMessage(const table::WrappedMessage& wrapped, const ThreadCache& threads) {
  Message m;
  if (!wrapped.LSInsertMessage) return m;
  const table::LSInsertMessage& row = *wrapped.LSInsertMessage;

  // Only a lone sticker counts as a like. It then becomes the thumbs-up text below and is left out
  // of the attachments, so the host does not get it twice.
  bool like = wrapped.Stickers.size() == 1 && wrapped.Stickers[0] && isLikeSticker(wrapped.Stickers[0]->TargetId);

  m.id = row.MessageId;
  m.threadId = row.ThreadKey;
  ThreadMeta meta = threads.threadMeta(row.ThreadKey);
  m.threadName = std::move(meta.name);
  m.threadType = meta.type;
  m.senderId = row.SenderId;
  m.text = like ? std::string("\xF0\x9F\x91\x8D") : row.Text;
  m.timestampMs = row.TimestampMs;
  m.isAdminMsg = row.IsAdminMessage;
  // replyTo is set only for an actual reply; otherwise it keeps its initial state.
  if (!row.ReplySourceId.empty()) {
    m.replyTo = ReplyTo{row.ReplySourceId, row.ReplyToUserId, row.ReplySnippet};
  }
  m.mentions = parseMentionsWithTypes(row.MentionOffsets, row.MentionLengths, row.MentionIds, row.MentionTypes);

  // The set holds views of ids inside wrapped, which outlives it. The first blob with a given id
  // is kept and later ones are skipped; blobs without an id cannot be compared, so each is kept.
  std::unordered_set<std::string_view> blob_ids;
  for (const auto& blob : wrapped.BlobAttachments) {
    if (!blob) continue;
    if (!blob->AttachmentFbid.empty() && !blob_ids.insert(blob->AttachmentFbid).second) continue;
    m.attachments.push_back(convertBlobAttachment(*blob));
  }
  if (!like) {
    for (const auto& s : wrapped.Stickers) {
      if (s) m.attachments.push_back(stickerAttachment(*s));
    }
  }
  for (const auto& x : wrapped.XMAAttachments) appendXMA(x, m.attachments);
  return m;
}

// The numeric attachment type picks the kind and which URL and size fields are filled; name, MIME
// type and file size are copied for every kind.
Attachment convertBlobAttachment(const table::LSInsertBlobAttachment& blob) {
  Attachment a;
  // Whole seconds, with the rest cut off: 1999 ms gives 1.
  const int64_t seconds = blob.PlayableDurationMs / 1000;
  auto playableOrPreview = [&] { return blob.PlayableUrl.empty() ? blob.PreviewUrl : blob.PlayableUrl; };
  switch (blob.AttachmentType) {
    case 2:
    case 8:
      a.type = "image";
      a.url = blob.PreviewUrl;
      a.width = blob.PreviewWidth;
      a.height = blob.PreviewHeight;
      break;
    case 3:
      a.type = "gif";
      a.url = playableOrPreview();
      a.previewUrl = blob.PreviewUrl;
      a.width = blob.PreviewWidth;
      a.height = blob.PreviewHeight;
      break;
    case 4:
    case 9:
      a.type = "video";
      a.url = blob.PlayableUrl;
      a.previewUrl = blob.PreviewUrl;
      a.width = blob.PreviewWidth;
      a.height = blob.PreviewHeight;
      a.duration = seconds;
      break;
    case 5:
      a.type = "audio";
      a.url = blob.PlayableUrl;
      a.duration = seconds;
      break;
    case 12:
      a.type = "voice";
      a.url = blob.PlayableUrl;
      a.duration = seconds;
      break;
    // Unknown types still reach the host, as a file with whichever URL is available.
    default:
      a.type = "file";
      a.url = playableOrPreview();
      break;
  }
  a.fileName = blob.Filename;
  a.mimeType = blob.AttachmentMimeType;
  a.fileSize = blob.Filesize;
  return a;
}

// Entry i of each list describes mention i. Offsets "0,10", lengths "5,x" and ids "7,8" give (0,
// 5, user 7) and (10, 0, user 8).
std::vector<Mention> parseMentionsWithTypes(std::string_view offsets, std::string_view lengths, std::string_view ids,
                                            std::string_view types) {
  std::vector<Mention> out;
  if (offsets.empty() || ids.empty()) return out;
  auto offset_parts = splitComma(offsets);
  auto length_parts = splitComma(lengths);
  auto id_parts = splitComma(ids);
  auto type_parts = splitComma(types);
  // A mention needs both an offset and an id, so surplus entries in either list are ignored.
  // Lengths and types may be shorter.
  const size_t n = std::min(offset_parts.size(), id_parts.size());
  for (size_t i = 0; i < n; ++i) {
    Mention m;
    if (!parseInt64(trimSpace(offset_parts[i]), m.offset)) continue;
    // A failed parse can leave a partial number behind, so the length is set back to 0. An
    // unreadable offset or id drops the mention instead.
    if (i < length_parts.size() && !parseInt64(trimSpace(length_parts[i]), m.length)) m.length = 0;
    if (!parseInt64(trimSpace(id_parts[i]), m.userId)) continue;
    std::string_view type = i < type_parts.size() ? trimSpace(type_parts[i]) : std::string_view();
    // A missing or unknown type code counts as a user.
    m.type = type == "g" ? "group" : type == "t" ? "thread" : "user";
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

// Link-shim URLs are read as a browser's URL parser (the WHATWG URL
// standard) reads an href, not by RFC 3986: browsers follow shim links
// whose query holds spaces, '|' or stray '%', so such a link must unwrap
// too. Only what decides the unwrap is modelled: the scheme, whether the
// authority would be refused, the path with its dot segments resolved, and
// the query. Hosts are not converted to ASCII (IDNA) nor read as IPv4
// numbers.

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
// The value 0 to 15 of a hex digit, or -1, which callers use as the test for "not hex".
int hexValue(char c) {
  if (isAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as browsers do it: a '%' not followed by two hex digits
// stays as it is. With `plus_as_space`, '+' is a space (form encoding).
std::string percentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes 4 * 16 + 1 = 65, 'A', while a final "%4"
    // is copied as is.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (plus_as_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Compares exactly, so the scheme must already be lower-case.
bool isSpecialScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Characters a host may not hold (the standard's forbidden host code
// points; domains of special schemes also refuse controls, '%' and DEL).
bool forbiddenInHost(unsigned char c, bool domain) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return domain && (c < 0x20 || c == '%' || c == 0x7f);
  }
}

// False where a browser refuses the authority: a bad port, a special URL
// without a host, a host with a forbidden character.
bool browserAcceptsAuthority(std::string_view authority, bool special, bool file) {
  // The last '@' ends the user information, as an earlier one may belong to it.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // A bracketed host is an IPv6 literal whose own colons must not be taken for the port separator.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    if (!after.empty()) port = after.substr(1);
    for (char c : host.substr(1, host.size() - 2))
      if (!(hexValue(c) >= 0 || c == ':' || c == '.')) return false;
  } else {
    // The first colon splits host and port; with "a:b:80" the port is "b:80" and fails the digit
    // check below.
    if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (special) {
      if (host.empty() && !file) return false;
      // The host is checked in decoded form, so "a%2Fb" is refused for its hidden '/'.
      for (char c : percentDecode(host, false))
        if (forbiddenInHost(static_cast<unsigned char>(c), true)) return false;
    } else {
      for (char c : host)
        if (forbiddenInHost(static_cast<unsigned char>(c), false)) return false;
    }
  }
  int value = 0;
  for (char c : port) {
    if (!isAsciiDigit(c)) return false;
    value = value * 10 + (c - '0');
    // Checking after each digit also keeps value from overflowing, however long the port is. An
    // empty port passes.
    if (value > 65535) return false;
  }
  return true;
}

bool isDotSegment(std::string_view seg) { return seg == "." || seg == "%2e" || seg == "%2E"; }
bool isDoubleDotSegment(std::string_view seg) {
  // The spellings run from ".." (2 characters) to "%2e%2e" (6), so other lengths are ruled out
  // before the copy.
  if (seg.size() < 2 || seg.size() > 6) return false;
  std::string lower(seg);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// query points into the text buffer given to parseAsBrowser, so it is valid only while that buffer
// lives unchanged.
struct BrowserURL {
  std::string path;       // dot segments resolved; not percent-decoded
  std::string_view query;  // raw, without '?'
};

// Reads `url` into `text` (which the result points into) and returns its
// path and query, or nothing when a browser would refuse it. A reference
// without a scheme is taken relative to the root of the site it came from.
std::optional<BrowserURL> parseAsBrowser(std::string_view url, std::string& text) {
  // Leading and trailing controls and spaces go; tabs and newlines go
  // everywhere.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  text.clear();
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  std::string_view rest(text);
  // The fragment goes first, so a '?' after '#' is not mistaken for the start of the query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  std::string scheme;
  if (!rest.empty() && isAsciiAlpha(rest.front())) {
    size_t i = 1;
    while (i < rest.size() &&
           (isAsciiAlpha(rest[i]) || isAsciiDigit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))
      ++i;
    // Without a colon the letters are no scheme and stay part of the path, as in "l.php?u=x".
    if (i < rest.size() && rest[i] == ':') {
      for (char c : rest.substr(0, i)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      rest.remove_prefix(i + 1);
    }
  }
  const bool relative = scheme.empty();
  // A relative reference follows the rules of a web page's URL, where '\' counts as '/'.
  const bool special = relative || isSpecialScheme(scheme);
  auto isSlash = [&](char c) { return c == '/' || (special && c == '\\'); };

  BrowserURL out;
  std::string_view hier = rest;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    hier = rest.substr(0, q);
    out.query = rest.substr(q + 1);
  }
  const bool two_slashes = hier.size() >= 2 && isSlash(hier[0]) && isSlash(hier[1]);
  bool has_authority = false;
  if (special && !relative && scheme != "file") {
    while (!hier.empty() && isSlash(hier.front())) hier.remove_prefix(1);
    has_authority = true;
  } else if (two_slashes) {
    hier.remove_prefix(2);
    has_authority = true;
  }
  // The authority is only checked and then skipped; what remains is empty or begins with a slash.
  if (has_authority) {
    size_t end = 0;
    while (end < hier.size() && !isSlash(hier[end])) ++end;
    if (!browserAcceptsAuthority(hier.substr(0, end), special, scheme == "file")) return std::nullopt;
    hier.remove_prefix(end);
  } else if (!special && (hier.empty() || !isSlash(hier.front()))) {
    out.path = std::string(hier);  // an opaque path ("mailto:...")
    return out;
  }

  if (!hier.empty() && isSlash(hier.front())) hier.remove_prefix(1);
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (true) {
    size_t end = start;
    while (end < hier.size() && !isSlash(hier[end])) ++end;
    std::string_view seg = hier.substr(start, end - start);
    const bool last = end >= hier.size();
    // "/a/../l.php" drops "a" and gives "/l.php"; ".." at the root has nothing to drop. As the
    // last segment, a dot form leaves an empty one, so "/a/b/.." ends as "/a/".
    if (isDoubleDotSegment(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (isDotSegment(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(seg);
    }
    if (last) break;
    start = end + 1;
  }
  for (std::string_view seg : segments) {
    out.path.push_back('/');
    out.path.append(seg);
  }
  if (out.path.empty()) out.path = "/";
  return out;
}

// The first value of `name` in a query read as form data, as a browser's
// URLSearchParams reads it.
std::optional<std::string> firstQueryValue(std::string_view query, std::string_view name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    // When no '&' is left, this moves start past the end and finishes the loop.
    start = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Splitting comes before decoding, so an encoded "%26" inside a value does not cut it short.
    // The key is decoded too: "%75=x" matches "u".
    if (percentDecode(key, true) == name) return percentDecode(value, true);
  }
  return std::nullopt;
}

}  // namespace

// The shim is recognised by its path. The input is returned untouched, surrounding spaces
// included, when it cannot be read, is not a shim link, or has a missing or empty "u". The target
// is unwrapped once, not repeatedly.
std::string extractURLFromLPHP(std::string_view url) {
  if (url.empty()) return {};
  std::string text;
  auto parsed = parseAsBrowser(url, text);
  if (!parsed) return std::string(url);
  const std::string& path = parsed->path;
  if (path != "/l.php" && !path.ends_with("/l.php")) return std::string(url);
  auto target = firstQueryValue(parsed->query, "u");
  if (!target || target->empty()) return std::string(url);
  return *target;
}

}  // namespace corvane::bridge
