// The simulator's media side: a CDN that serves media objects under
// /metasim-media/ (as the media hosts of the platform would; the client
// fetches them from the override host with the same path and query), and
// the Mercury upload endpoint.
//
// CDN objects may misbehave on purpose: a Content-Length that lies, a body
// cut short or stalled, redirect chains. Their public URLs name a host of
// the platform's CDN domain (kMediaHost), so the client's URL checks see a
// trusted host.
//
// The upload endpoint checks each request as Meta would, with its own
// parser: the query (sorted form fields, __a, __user, a fresh __req per
// request, the page tokens), the headers with their values and their order,
// and the multipart body byte for byte (boundary "----WebKitFormBoundary"
// and 16 letters or digits, the optional voice-clip fields first, the file
// part "farr" with its Content-Disposition and Content-Type, the closing
// delimiter). Answers follow a queue of scripted forms (image list, video
// and file maps, error codes, consent redirects, answers without usable
// metadata); without one, an image answer. Every accepted upload gets a
// new id and is kept, so that a message that names it carries it.
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/dgw/ws_accept.h"

namespace corvane::metasim {

// The answer code that ends an upload at once.
inline constexpr int64_t kMercuryFatal = 1357004;

// The picture of injected image messages: one opaque black pixel.
inline constexpr std::string_view kInboundPNG{
    "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x04\x00\x00\x00\xb5\x1c\x0c"
    "\x02\x00\x00\x00\x0bIDATx\x9c\x63\x60\xf8\x0f\x00\x01\x02\x01\x00\x42\xbe\xbc\x68\x00\x00\x00\x00IEND\xae"
    "\x42\x60\x82",
    68};

// The CDN host named in media URLs.
inline constexpr std::string_view kMediaHost = "scontent.xx.fbcdn.net";

struct MediaObject {
  std::string body;
  std::string content_type = "application/octet-stream";
  // Declares this length instead of the body's (and closes after the body).
  std::optional<int64_t> declared_length;
  // Sends only the first this many bytes of the body, then closes.
  std::optional<size_t> cut_after;
  // Sends the head and the cut body, then stays silent this long.
  core::Duration stall{};
  // No Content-Length: the body ends when the connection closes.
  bool no_length = false;
  // A redirect (302) to this URL instead of a body.
  std::string redirect_to;
};

// One scripted answer of the upload endpoint.
struct UploadAnswer {
  enum class Kind {
    kImage,
    kVideo,
    kFile,
    kImageAndFile,
    kMapWithoutZero,  // metadata under a key other than "0": no id
    kError,
    kConsent,
    kNoMetadata,
    kEmptyList
  };
  Kind kind = Kind::kImage;
  int64_t error_code = 0;
  std::string error_description = "Upload failed";
};

// An upload the endpoint accepted.
struct UploadSeen {
  int64_t id = 0;
  std::string filename;
  std::string mime_type;
  std::string data;
  bool voice_clip = false;
  std::string query_req;  // its __req
  std::string boundary;
};

class MediaSide {
 public:
  // `violation` records what the client did wrong; `account` is the
  // account's user id; `base_url` the web host's base URL as the client
  // knows it; `thread_url` the thread page prefix (ends with "/").
  MediaSide(std::function<void(std::string)> violation, int64_t account, std::string base_url,
            std::string thread_url);

  // Puts an object at /metasim-media/<name>; returns its public URL.
  std::string Put(const std::string& name, MediaObject object);
  // The public URL of an object name (with an optional query).
  static std::string URLOf(const std::string& name, const std::string& query = "");

  // Queues answers of the upload endpoint, used in order.
  void ScriptUpload(UploadAnswer answer);
  std::vector<UploadSeen> Uploads() const;
  // Upload requests received (accepted or not).
  int UploadRequests() const;
  // The accepted upload with this id.
  std::optional<UploadSeen> Upload(int64_t id) const;

  // Answers a request for the CDN or the upload endpoint; nullopt for any
  // other path.
  std::optional<dgw::PlainHttpResponse> Serve(const dgw::PlainHttpRequest& r);

 private:
  dgw::PlainHttpResponse serveObject(const std::string& name);
  dgw::PlainHttpResponse serveUpload(const dgw::PlainHttpRequest& r);
  // Checks the request; the upload it carries when its body parses.
  std::optional<UploadSeen> inspectUpload(const dgw::PlainHttpRequest& r);

  std::function<void(std::string)> violation_;
  const int64_t account_;
  const std::string base_url_;
  const std::string thread_url_;

  mutable std::mutex mu_;
  std::map<std::string, MediaObject> objects_;  // guarded by mu_
  std::deque<UploadAnswer> script_;             // guarded by mu_
  std::vector<UploadSeen> uploads_;             // guarded by mu_
  int upload_requests_ = 0;                     // guarded by mu_
  std::string last_req_;                        // guarded by mu_
  int64_t next_id_ = 7000000000001;             // guarded by mu_
};

}  // namespace corvane::metasim
