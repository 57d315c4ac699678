/*
 * Plays the HTTP side of a media host: it serves stored objects by name and takes multipart
 * uploads, checking each upload request strictly against the form a browser would send. Serve
 * picks the route by path; an upload goes through inspectUpload, which reports deviations to the
 * violation callback, and then serveUpload picks the reply. An accepted upload normally becomes an
 * object too, so the URL in its reply can be fetched through the same Serve. Tests or commands
 * steer it with Put and ScriptUpload and read back what arrived. The mutex mu_ guards the objects,
 * script, upload records and counters, and is not held while the violation callback runs.
 */
#include "metasim/media.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/json.h"
#include "metasim/checks.h"

namespace corvane::metasim {

namespace {

constexpr std::string_view kObjectPrefix = "/metasim-media/";
constexpr std::string_view kUploadPath = "/ajax/mercury/upload.php";
constexpr std::string_view kBoundaryPrefix = "----WebKitFormBoundary";
// Put in front of the JSON in upload replies, so the body parses as JSON only after a client has
// stripped it.
constexpr std::string_view kPrefix = "for (;;);";

// Plain ASCII ranges, so the result does not depend on the locale and bytes above 127 are simply
// refused.
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    default:
      return "Status";
  }
}

// The result carries its own quotes, so the templates below insert it bare, as in "filename":{}.
std::string jsonText(std::string_view s) {
  std::string out;
  core::JsonWriter::AppendString(out, s);
  return out;
}

// The quoted value of `name="..."` at the start of `s`, unescaping
// backslash escapes; nullopt when it is not written that way.
std::optional<std::string> quotedValue(std::string_view s, size_t* used) {
  // `used` is set only on success and counts the characters as written, with quotes and
  // backslashes: for "a\"b" the value is a"b and used is 6. The caller needs that count to find
  // where the next header begins.
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      char n = s[++i];
      if (n != '\\' && n != '"') return std::nullopt;  // only these two are escaped
      out += n;
    } else if (c == '"') {
      *used = i + 1;
      return out;
    } else if (c == '\r' || c == '\n') {
      // A raw line break would end the header line inside the quotes, so the value counts as
      // unterminated.
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

}  // namespace

MediaSide::MediaSide(std::function<void(std::string)> violation, int64_t account, std::string base_url,
                     std::string thread_url)
    : violation_(std::move(violation)),
      account_(account),
      base_url_(std::move(base_url)),
      thread_url_(std::move(thread_url)) {}

// Takes no lock itself, so Put and serveUpload can call it while they hold mu_.
std::string MediaSide::URLOf(const std::string& name, const std::string& query) {
  return fmt::format("https://{}{}{}{}", kMediaHost, kObjectPrefix, name, query.empty() ? "" : "?" + query);
}

std::string MediaSide::Put(const std::string& name, MediaObject object) {
  std::lock_guard lk(mu_);
  // An existing object of the same name is replaced. Accepted uploads share this map under the
  // names "upload-1" style, formed from their id, so such a name can collide with one put here.
  objects_[name] = std::move(object);
  return URLOf(name);
}

void MediaSide::ScriptUpload(UploadAnswer answer) {
  std::lock_guard lk(mu_);
  // Answers are used first in, first out, one for each upload request, including requests that
  // fail inspection.
  script_.push_back(std::move(answer));
}

std::vector<UploadSeen> MediaSide::Uploads() const {
  std::lock_guard lk(mu_);
  return uploads_;
}

int MediaSide::UploadRequests() const {
  std::lock_guard lk(mu_);
  // Counts rejected requests as well, so it can be larger than the number of entries in Uploads().
  return upload_requests_;
}

std::optional<UploadSeen> MediaSide::Upload(int64_t id) const {
  std::lock_guard lk(mu_);
  for (const auto& u : uploads_) {
    if (u.id == id) return u;
  }
  return std::nullopt;
}

// Gives nullopt for a path that belongs to neither route, so the caller can tell "not handled"
// from a 404 for an unknown object. The query is cut off before matching and plays no part in
// finding an object.
std::optional<dgw::PlainHttpResponse> MediaSide::Serve(const dgw::PlainHttpRequest& r) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  if (path.starts_with(kObjectPrefix)) {
    // A wrong method is reported but the object is still served.
    if (r.method != "GET") violation_(fmt::format("media: {} {} must be GET", r.method, path));
    return serveObject(path.substr(kObjectPrefix.size()));
  }
  if (path == kUploadPath) return serveUpload(r);
  return std::nullopt;
}

dgw::PlainHttpResponse MediaSide::serveObject(const std::string& name) {
  MediaObject o;
  {
    std::lock_guard lk(mu_);
    auto it = objects_.find(name);
    if (it == objects_.end()) return {404, {{"Content-Type", "text/plain"}}, "not found"};
    // Copied under the lock so that the response can be built without it, unaffected by a Put that
    // replaces the object meanwhile.
    o = it->second;
  }
  // The options have an order of precedence: a redirect wins over everything else, and no_length
  // wins over declared_length, cut_after and stall, which are then ignored.
  if (!o.redirect_to.empty()) return {302, {{"Location", o.redirect_to}}, ""};
  if (o.no_length) {
    dgw::PlainHttpResponse out;
    // With no Content-Length the client can tell the end of the body only by the connection
    // closing.
    out.raw = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nConnection: close\r\n\r\n", o.content_type);
    out.raw += o.body;
    return out;
  }
  // The presence of cut_after and declared_length is tested, not their value, so a cut after 0
  // bytes still takes the handwritten path below.
  if (!o.declared_length && !o.cut_after && o.stall.count() == 0) {
    return {200, {{"Content-Type", o.content_type}}, std::move(o.body)};
  }
  // Written by hand: the length may lie and the body may stop short.
  const int64_t declared = o.declared_length.value_or(static_cast<int64_t>(o.body.size()));
  dgw::PlainHttpResponse out;
  out.raw = fmt::format("HTTP/1.1 200 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                        reasonOf(200), o.content_type, declared);
  // With a 100-byte body, cut_after 40 and no declared_length, the header announces 100 bytes and
  // 40 follow.
  out.raw += o.cut_after ? o.body.substr(0, *o.cut_after) : o.body;
  out.hold = o.stall;
  return out;
}

// Gathers all the deviations it finds in `out` instead of stopping at the first, so one request
// can yield several reports. A result is returned only if there were none.
std::optional<UploadSeen> MediaSide::inspectUpload(const dgw::PlainHttpRequest& r) {
  std::vector<std::string> out;
  const std::string where = "mercury upload";
  if (r.method != "POST") out.push_back(fmt::format("{}: method must be POST, got {}", where, r.method));

  // The query: the common form fields, sorted, none empty, a fresh __req.
  const size_t q = r.target.find('?');
  std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(r.target).substr(q + 1);
  std::map<std::string, std::string> form;
  std::string previous;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key = FormDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
    if (value.empty()) out.push_back(fmt::format("{}: query field {} is empty", where, key));
    // Keys are compared bytewise after decoding, so "__user" sorts before "fb_dtsg" because '_'
    // precedes the lower-case letters. Using <= rather than < also catches a key sent twice in a
    // row.
    if (!previous.empty() && key <= previous) {
      out.push_back(fmt::format("{}: query field {} is not in sorted order (after {})", where, key, previous));
    }
    previous = key;
    form[key] = value;
  }
  // Reports a missing field and returns "". The checks below skip empty values, so a field that is
  // missing or empty, already reported once, is not reported again as wrong.
  auto field = [&](const std::string& key) -> std::string {
    auto it = form.find(key);
    if (it == form.end()) {
      out.push_back(fmt::format("{}: query field {} is missing", where, key));
      return "";
    }
    return it->second;
  };
  if (std::string a = field("__a"); !a.empty() && a != "1") out.push_back(where + ": query field __a must be 1");
  if (std::string user = field("__user"); !user.empty() && user != std::to_string(account_)) {
    out.push_back(fmt::format("{}: query field __user must be {}, got {}", where, account_, user));
  }
  // Only the presence of these matters here; the call is made for its report and the value is
  // dropped.
  for (const char* key : {"fb_dtsg", "lsd", "jazoest", "__rev", "__s", "__hsi"}) (void)field(key);
  for (const char* absent : {"doc_id", "variables", "fb_api_req_friendly_name"}) {
    if (form.count(absent)) out.push_back(fmt::format("{}: query field {} must not be sent", where, absent));
  }
  const std::string req = field("__req");
  {
    std::lock_guard lk(mu_);
    // Compares with the immediately preceding upload only: "a", "b", "a" passes, "a", "a" does
    // not. The value is stored even when the request has other faults, and a missing one stores
    // "".
    if (!req.empty() && req == last_req_) {
      out.push_back(fmt::format("{}: query field __req {} repeats the previous request's", where, req));
    }
    last_req_ = req;
  }

  // Headers: values, and the order in which a browser's fetch sends them.
  const std::string content_type = r.Get("content-type");
  const std::string boundary_prefix = "multipart/form-data; boundary=";
  std::string boundary;
  if (!content_type.starts_with(boundary_prefix)) {
    out.push_back(fmt::format("{}: content-type must be multipart/form-data with a boundary, got \"{}\"", where,
                              content_type));
  } else {
    boundary = content_type.substr(boundary_prefix.size());
    // The length, 22 + 16 = 38 characters, is tested first, so the iterator arithmetic in all_of
    // stays inside the string. A badly shaped boundary is reported, yet the body is still split
    // with it.
    const bool shape = boundary.size() == kBoundaryPrefix.size() + 16 && boundary.starts_with(kBoundaryPrefix) &&
                       std::all_of(boundary.begin() + kBoundaryPrefix.size(), boundary.end(), isAlnum);
    if (!shape) out.push_back(fmt::format("{}: boundary \"{}\" is not a WebKit form boundary", where, boundary));
  }
  // The order of this list is the order required on the wire. content-type is compared with
  // itself, so here only its presence, count and place are tested; its value was judged above.
  const std::vector<std::pair<std::string, std::string>> ordered = {
      {"accept", "*/*"},
      {"content-type", content_type},
      {"origin", base_url_},
      {"referer", ""},  // checked below
      {"priority", "u=1, i"},
      {"sec-fetch-dest", "empty"},
      {"sec-fetch-mode", "cors"},
      {"sec-fetch-site", "same-origin"},
  };
  size_t last_pos = 0;
  std::string last_name;
  for (const auto& [name, want] : ordered) {
    size_t pos = r.headers.size();
    int count = 0;
    for (size_t i = 0; i < r.headers.size(); ++i) {
      std::string n = r.headers[i].first;
      // The lambda takes unsigned char because std::tolower is undefined for negative values,
      // which a plain char may hold.
      std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
      if (n == name) {
        if (count++ == 0) pos = i;
      }
    }
    if (count == 0) {
      out.push_back(fmt::format("{}: header {} is missing", where, name));
      // Skipping here leaves last_pos and last_name alone, so the next header is measured against
      // the last one that was present.
      continue;
    }
    if (count > 1) out.push_back(fmt::format("{}: header {} is sent {} times", where, name, count));
    const std::string got = r.Get(name);
    if (name == "referer") {
      // The length test demands at least one digit between thread_url_ and the final slash, and
      // also keeps the range given to all_of valid; it has to come before it.
      if (!got.starts_with(thread_url_) || !got.ends_with("/") || got.size() <= thread_url_.size() + 1 ||
          !std::all_of(got.begin() + thread_url_.size(), got.end() - 1, [](char c) { return c >= '0' && c <= '9'; })) {
        out.push_back(fmt::format("{}: referer must be {}<thread id>/, got \"{}\"", where, thread_url_, got));
      }
    } else if (got != want) {
      out.push_back(fmt::format("{}: header {} must be \"{}\", got \"{}\"", where, name, want, got));
    }
    // Each header is compared with its predecessor in the list only, and other headers may stand
    // between. With accept at index 3, content-type at 1 and origin at 2, content-type alone is
    // reported.
    if (!last_name.empty() && pos < last_pos) {
      out.push_back(fmt::format("{}: header {} comes before {}", where, name, last_name));
    }
    last_pos = pos;
    last_name = name;
  }
  const std::string cookie = r.Get("cookie");
  if (cookie.find("c_user=") == std::string::npos || cookie.find("xs=") == std::string::npos) {
    out.push_back(where + ": the session cookies are missing");
  }

  // The body, byte for byte.
  std::optional<UploadSeen> seen;
  if (!boundary.empty()) {
    const std::string delim = "--" + boundary;
    const std::string close = "\r\n" + delim + "--\r\n";
    std::string_view body = r.body;
    if (!body.starts_with(delim + "\r\n") || !body.ends_with(close)) {
      out.push_back(where + ": body does not open with the boundary line or close with the closing delimiter");
    } else {
      body = body.substr(delim.size() + 2, body.size() - delim.size() - 2 - close.size());
      std::vector<std::string_view> parts;
      // The line break before a delimiter belongs to the delimiter, not to the part, so file data
      // keeps its exact bytes. The loop pushes a part before it tests for the end, so `parts` has
      // at least one element.
      const std::string sep = "\r\n" + delim + "\r\n";
      for (;;) {
        size_t at = body.find(sep);
        parts.push_back(body.substr(0, at));
        if (at == std::string_view::npos) break;
        body = body.substr(at + sep.size());
      }
      UploadSeen u;
      u.boundary = boundary;
      u.query_req = req;
      size_t i = 0;
      // Matches the whole header block up to the blank line, so a part with an extra header gives
      // nullopt just as a wrong name does.
      auto fieldPart = [&](std::string_view part, std::string_view name) -> std::optional<std::string_view> {
        const std::string head = fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n\r\n", name);
        if (!part.starts_with(head)) return std::nullopt;
        return part.substr(head.size());
      };
      // The closing quote in the search keeps "voice_clip_waveform_data" from matching. Both voice
      // parts are optional, but the waveform is looked for only right after voice_clip; sent alone
      // it fails the part count below.
      if (i < parts.size() && parts[i].find("name=\"voice_clip\"") != std::string_view::npos) {
        auto v = fieldPart(parts[i], "voice_clip");
        if (!v || *v != "true") out.push_back(where + ": voice_clip part must be the field \"true\"");
        u.voice_clip = true;
        ++i;
        if (i < parts.size() && parts[i].find("name=\"voice_clip_waveform_data\"") != std::string_view::npos) {
          auto w = fieldPart(parts[i], "voice_clip_waveform_data");
          // ValidateJson's result is true when there is an error, so this condition reads as
          // "absent or invalid".
          if (!w || core::ValidateJson(*w)) out.push_back(where + ": voice_clip_waveform_data must be JSON");
          ++i;
        }
      }
      // i is now the first part not yet consumed and must be the last: with voice_clip, waveform
      // and file, i is 2 and there are 3 parts.
      if (i + 1 != parts.size()) {
        out.push_back(fmt::format("{}: {} parts where the file part should be the last", where, parts.size()));
      } else {
        std::string_view part = parts[i];
        const std::string_view cd = "Content-Disposition: form-data; name=\"farr\"; filename=";
        size_t used = 0;
        std::optional<std::string> filename;
        if (part.starts_with(cd)) filename = quotedValue(part.substr(cd.size()), &used);
        if (!filename) {
          out.push_back(where + ": file part must start with its Content-Disposition (name \"farr\", a quoted filename)");
        } else {
          part = part.substr(cd.size() + used);
          const std::string_view ct = "\r\nContent-Type: ";
          size_t end = part.find("\r\n\r\n");
          if (!part.starts_with(ct) || end == std::string_view::npos) {
            out.push_back(where + ": file part must have exactly the headers Content-Disposition and Content-Type");
          } else {
            u.filename = *filename;
            u.mime_type = std::string(part.substr(ct.size(), end - ct.size()));
            // The type runs up to the blank line, so a line break inside it means a further header
            // followed Content-Type.
            if (u.mime_type.find("\r\n") != std::string::npos) {
              out.push_back(where + ": file part must have exactly the headers Content-Disposition and Content-Type");
            }
            u.data = std::string(part.substr(end + 4));
            seen = std::move(u);
          }
        }
      }
    }
  }
  // Reported here, after the lock taken for __req has been released, so the callback does not run
  // under mu_.
  for (auto& v : out) violation_(std::move(v));
  if (!out.empty()) return std::nullopt;
  return seen;
}

dgw::PlainHttpResponse MediaSide::serveUpload(const dgw::PlainHttpRequest& r) {
  std::optional<UploadSeen> seen = inspectUpload(r);
  // With an empty script the default-constructed answer decides the reply.
  UploadAnswer answer;
  {
    std::lock_guard lk(mu_);
    ++upload_requests_;
    if (!script_.empty()) {
      answer = script_.front();
      script_.pop_front();
    }
  }
  auto reply = [](const std::string& json) {
    return dgw::PlainHttpResponse{200, {{"Content-Type", "text/javascript; charset=utf-8"}}, std::string(kPrefix) + json};
  };
  // Failures travel in the JSON with HTTP status 200, so a client has to read the body to notice
  // them. A rejected request gets this reply whatever answer was scripted.
  if (!seen) return reply(R"({"error":1357001,"errorSummary":"Bad request","errorDescription":"Bad upload request"})");
  // These kinds reply without storing anything: no id is used up and neither objects_ nor uploads_
  // changes. The doubled braces in the templates are fmt's escape for a literal brace.
  switch (answer.kind) {
    case UploadAnswer::Kind::kError:
      return reply(fmt::format(R"({{"error":{},"errorSummary":"Upload error","errorDescription":{},"payload":null}})",
                               answer.error_code, jsonText(answer.error_description)));
    case UploadAnswer::Kind::kConsent:
      return reply(fmt::format(R"({{"__ar":1,"redirect":{}}})", jsonText(base_url_ + "/consent/flow/?next=upload")));
    case UploadAnswer::Kind::kNoMetadata:
      return reply(R"({"__ar":1,"payload":{"uploadID":"upload-0"}})");
    case UploadAnswer::Kind::kEmptyList:
      return reply(R"({"__ar":1,"payload":{"uploadID":"upload-0","metadata":[]}})");
    default:
      break;
  }
  int64_t id = 0;
  std::string src;
  {
    // The id, the object and the record are made under one lock, so anyone who sees the upload can
    // also find its object. seen->id must be set before the copy is pushed, or Upload(id) would
    // not find it.
    std::lock_guard lk(mu_);
    id = next_id_++;
    seen->id = id;
    const std::string name = fmt::format("upload-{}", id);
    // The fallback type applies to the stored object only; the reply below repeats the type as it
    // was received, even if empty.
    objects_[name] = MediaObject{seen->data, seen->mime_type.empty() ? "application/octet-stream" : seen->mime_type};
    src = URLOf(name);
    uploads_.push_back(*seen);
  }
  // A run of members without surrounding braces, to be spliced into each of the metadata shapes
  // below.
  const std::string common = fmt::format(R"("filename":{},"filetype":{},"src":{})", jsonText(seen->filename),
                                         jsonText(seen->mime_type), jsonText(src));
  std::string metadata;
  // The shapes differ on purpose for the client's parser: video and file answers are maps keyed
  // "0", image answers are lists, and some ids are JSON numbers while others are strings.
  switch (answer.kind) {
    case UploadAnswer::Kind::kVideo:
      metadata = fmt::format(R"({{"0":{{"video_id":{},{}}}}})", id, common);
      break;
    case UploadAnswer::Kind::kFile:
      metadata = fmt::format(R"({{"0":{{"file_id":"{}",{}}}}})", id, common);
      break;
    case UploadAnswer::Kind::kMapWithoutZero:
      metadata = fmt::format(R"({{"1":{{"file_id":{},{}}}}})", id, common);
      break;
    case UploadAnswer::Kind::kImageAndFile:
      // The offset keeps the two ids apart: upload 3 gets image_id "3" and file_id 500003.
      metadata = fmt::format(R"([{{"image_id":"{}","file_id":{},{}}}])", id, id + 500000, common);
      break;
    default:
      metadata = fmt::format(R"([{{"image_id":"{}",{}}}])", id, common);
      break;
  }
  return reply(fmt::format(R"({{"__ar":1,"payload":{{"uploadID":"upload-{}","metadata":{}}},"lid":"{}"}})", id,
                           metadata, id));
}

}  // namespace corvane::metasim
