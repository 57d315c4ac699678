#include "bridge/convert.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

namespace corvane::bridge {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, nothing else.
bool parseInt64(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return false;
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// A finite floating point number, or 0. Infinities and NaN are refused:
// they have no JSON form and would make the whole event unwritable.
double parseCoordinate(std::string_view s) {
  std::string text(s);
  if (text.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return 0;
  return v;
}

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
  if (cta && cta->Type_.size() > 8 && cta->Type_.starts_with("xma_poll_")) return;
  std::string target;
  if (cta && !cta->ActionUrl.empty()) {
    target = extractURLFromLPHP(cta->ActionUrl);
  } else if (!xma.ActionUrl.empty()) {
    target = extractURLFromLPHP(xma.ActionUrl);
  }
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

Message convertWrappedMessage(const table::WrappedMessage& wrapped, const ThreadCache& threads) {
  Message m;
  if (!wrapped.LSInsertMessage) return m;
  const table::LSInsertMessage& row = *wrapped.LSInsertMessage;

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
  if (!row.ReplySourceId.empty()) {
    m.replyTo = ReplyTo{row.ReplySourceId, row.ReplyToUserId, row.ReplySnippet};
  }
  m.mentions = parseMentionsWithTypes(row.MentionOffsets, row.MentionLengths, row.MentionIds, row.MentionTypes);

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

Attachment convertBlobAttachment(const table::LSInsertBlobAttachment& blob) {
  Attachment a;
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

std::vector<Mention> parseMentionsWithTypes(std::string_view offsets, std::string_view lengths, std::string_view ids,
                                            std::string_view types) {
  std::vector<Mention> out;
  if (offsets.empty() || ids.empty()) return out;
  auto offset_parts = splitComma(offsets);
  auto length_parts = splitComma(lengths);
  auto id_parts = splitComma(ids);
  auto type_parts = splitComma(types);
  const size_t n = std::min(offset_parts.size(), id_parts.size());
  for (size_t i = 0; i < n; ++i) {
    Mention m;
    if (!parseInt64(trimSpace(offset_parts[i]), m.offset)) continue;
    if (i < length_parts.size() && !parseInt64(trimSpace(length_parts[i]), m.length)) m.length = 0;
    if (!parseInt64(trimSpace(id_parts[i]), m.userId)) continue;
    std::string_view type = i < type_parts.size() ? trimSpace(type_parts[i]) : std::string_view();
    m.type = type == "g" ? "group" : type == "t" ? "thread" : "user";
    out.push_back(std::move(m));
  }
  return out;
}

std::string extractURLFromLPHP(std::string_view url) {
  if (url.empty()) return {};
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::string(url);
  const boost::urls::url_view& u = *parsed;
  std::string path = u.path();
  if (path != "/l.php" && !path.ends_with("/l.php")) return std::string(url);
  for (auto param : u.params()) {
    if (param.key != "u") continue;
    if (!param.has_value || param.value.empty()) return std::string(url);
    return std::string(param.value);
  }
  return std::string(url);
}

}  // namespace corvane::bridge
