#include "corvane/httpclient/content_decoding.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

namespace corvane::httpclient {

using core::Error;

namespace {

constexpr size_t kChunk = 16 * 1024;

std::string lowerTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Error BodyTooLarge(size_t max_bytes) { return Error::Format("response body exceeds {} bytes", max_bytes); }

const Error& ErrBodyLimitReached() {
  static const Error* e = new Error(Error::New("response body limit reached"));
  return *e;
}

// One coding undone, pulled from: the owner hands it input, then pulls
// output until the stage is drained (it has used all its input and holds
// nothing more to give), and only then hands it the next input.
class BodyDecoder::Stage {
 public:
  virtual ~Stage() = default;
  // The next input; it stays valid until the stage is drained.
  virtual void Input(const char* in, size_t n) = 0;
  // Decodes into out[0, cap). `end` says no input follows the current one;
  // a stage drained at the end checks that its coded stream was complete.
  virtual Error Pull(bool end, char* out, size_t cap, size_t* produced, bool* drained) = 0;
};

namespace {

// gzip (one or more members) and deflate (zlib-wrapped, or raw as some
// servers send it: told apart by the zlib header's check bits).
class ZlibStage final : public BodyDecoder::Stage {
 public:
  explicit ZlibStage(bool gzip) : gzip_(gzip) {
    if (gzip) init(15 + 16);
  }
  ~ZlibStage() override {
    if (ready_) inflateEnd(&z_);
  }

  void Input(const char* in, size_t n) override {
    started_ = started_ || n > 0;
    if (!gzip_ && !decided_) {
      if (n > 0) head_.append(in, n);
      return;
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z_.avail_in = static_cast<uInt>(n);
  }

  Error Pull(bool end, char* out, size_t cap, size_t* produced, bool* drained) override {
    *produced = 0;
    *drained = true;
    if (!gzip_ && !decided_) {
      if (head_.size() < 2 && !end) return Error();
      decided_ = true;
      const auto cmf = head_.size() >= 2 ? static_cast<unsigned char>(head_[0]) : 0u;
      const auto flg = head_.size() >= 2 ? static_cast<unsigned char>(head_[1]) : 0u;
      const bool zlib = head_.size() >= 2 && (cmf & 0x0f) == 8 && ((cmf << 8) | flg) % 31 == 0;
      init(zlib ? 15 : -15);
      z_.next_in = reinterpret_cast<Bytef*>(head_.data());
      z_.avail_in = static_cast<uInt>(head_.size());
    }
    if (!ready_) return Error::Format("{}: decoder setup failed", name());
    if (done_) {
      if (!gzip_ || z_.avail_in == 0) {
        z_.avail_in = 0;  // bytes after a deflate stream are ignored
        return Error();
      }
      // Another gzip member follows.
      inflateReset(&z_);
      done_ = false;
    }
    const uInt before = z_.avail_in;
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(cap);
    int r = inflate(&z_, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return Error::Format("{}: invalid compressed data", name());
    *produced = cap - z_.avail_out;
    if (r == Z_STREAM_END) done_ = true;
    if (*produced == 0 && z_.avail_in == before && z_.avail_in > 0 && r != Z_STREAM_END)
      return Error::Format("{}: invalid compressed data", name());  // no progress: never expected
    *drained = *produced < cap && (z_.avail_in == 0 || (done_ && !gzip_));
    if (*drained && end && started_ && !done_) return Error::Format("{}: unexpected end of compressed body", name());
    return Error();
  }

 private:
  const char* name() const { return gzip_ ? "gzip" : "deflate"; }

  void init(int window_bits) {
    z_ = z_stream{};
    ready_ = inflateInit2(&z_, window_bits) == Z_OK;
  }

  z_stream z_{};
  bool gzip_;
  bool ready_ = false;
  bool decided_ = false;
  bool started_ = false;
  bool done_ = false;
  std::string head_;  // deflate: the first bytes, until the wrapping is known
};

class BrotliStage final : public BodyDecoder::Stage {
 public:
  BrotliStage() : s_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliStage() override {
    if (s_) BrotliDecoderDestroyInstance(s_);
  }

  void Input(const char* in, size_t n) override {
    static const uint8_t kNone = 0;
    next_in_ = n > 0 ? reinterpret_cast<const uint8_t*>(in) : &kNone;
    avail_in_ = n;
    started_ = started_ || n > 0;
  }

  Error Pull(bool end, char* out, size_t cap, size_t* produced, bool* drained) override {
    *produced = 0;
    *drained = true;
    if (!s_) return Error::New("br: decoder setup failed");
    if (result_ == BROTLI_DECODER_RESULT_SUCCESS) {
      avail_in_ = 0;  // bytes after the stream are ignored
      return Error();
    }
    auto* next_out = reinterpret_cast<uint8_t*>(out);
    size_t avail_out = cap;
    result_ = BrotliDecoderDecompressStream(s_, &avail_in_, &next_in_, &avail_out, &next_out, nullptr);
    if (result_ == BROTLI_DECODER_RESULT_ERROR) return Error::New("br: invalid compressed data");
    *produced = cap - avail_out;
    *drained = result_ != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    if (*drained && end && started_ && result_ != BROTLI_DECODER_RESULT_SUCCESS)
      return Error::New("br: unexpected end of compressed body");
    return Error();
  }

 private:
  BrotliDecoderState* s_;
  BrotliDecoderResult result_ = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  const uint8_t* next_in_ = nullptr;
  size_t avail_in_ = 0;
  bool started_ = false;
};

class ZstdStage final : public BodyDecoder::Stage {
 public:
  ZstdStage() : d_(ZSTD_createDCtx()) {
    // RFC 8878 asks HTTP decoders to support windows of 8 MiB; larger ones
    // would let a tiny body claim that much memory.
    if (d_) ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, 23);
  }
  ~ZstdStage() override {
    if (d_) ZSTD_freeDCtx(d_);
  }

  void Input(const char* in, size_t n) override {
    in_ = ZSTD_inBuffer{in, n, 0};
    started_ = started_ || n > 0;
  }

  Error Pull(bool end, char* out, size_t cap, size_t* produced, bool* drained) override {
    *produced = 0;
    *drained = true;
    if (!d_) return Error::New("zstd: decoder setup failed");
    // A call without input after everything was flushed would start the
    // next frame and forget that the last one was complete.
    if (in_.pos < in_.size || !flushed_) {
      ZSTD_outBuffer output{out, cap, 0};
      const size_t before = in_.pos;
      size_t r = ZSTD_decompressStream(d_, &output, &in_);
      if (ZSTD_isError(r)) return Error::Format("zstd: {}", ZSTD_getErrorName(r));
      // A call that did nothing after a frame's end says nothing about it.
      if (r == 0 || in_.pos != before || output.pos > 0) last_ = r;
      flushed_ = output.pos < output.size;
      *produced = output.pos;
      *drained = in_.pos == in_.size && flushed_;
    }
    if (*drained && end && started_ && last_ != 0) return Error::New("zstd: unexpected end of compressed body");
    return Error();
  }

 private:
  ZSTD_DCtx* d_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  size_t last_ = 0;
  bool flushed_ = true;
  bool started_ = false;
};

}  // namespace

BodyDecoder::BodyDecoder(std::string_view encoding, size_t max_bytes, std::string* out, bool keep_prefix)
    : max_(max_bytes), keep_prefix_(keep_prefix), out_(out) {
  std::vector<std::string> codings;
  size_t pos = 0;
  while (pos <= encoding.size()) {
    size_t comma = encoding.find(',', pos);
    if (comma == std::string_view::npos) comma = encoding.size();
    std::string coding = lowerTrim(encoding.substr(pos, comma - pos));
    pos = comma + 1;
    if (coding.empty() || coding == "identity") continue;
    if (coding != "gzip" && coding != "x-gzip" && coding != "deflate" && coding != "br" && coding != "zstd") {
      // A coding we cannot undo: the caller gets the bytes as they came.
      return;
    }
    if (codings.size() == kMaxContentCodings) {
      err_ = Error::Format("content-encoding: more than {} codings", kMaxContentCodings);
      return;
    }
    codings.push_back(std::move(coding));
  }
  // The last coding applied is undone first.
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    if (*it == "gzip" || *it == "x-gzip") {
      stages_.push_back(std::make_unique<ZlibStage>(true));
    } else if (*it == "deflate") {
      stages_.push_back(std::make_unique<ZlibStage>(false));
    } else if (*it == "br") {
      stages_.push_back(std::make_unique<BrotliStage>());
    } else {
      stages_.push_back(std::make_unique<ZstdStage>());
    }
    buffers_.push_back(std::make_unique<char[]>(kChunk));
  }
}

BodyDecoder::~BodyDecoder() = default;

Error BodyDecoder::append(const char* data, size_t size) {
  if (keep_prefix_ && size >= max_ - out_->size()) {
    // Full: what follows is never needed.
    out_->append(data, max_ - out_->size());
    return ErrBodyLimitReached();
  }
  if (size > max_ || out_->size() > max_ - size) return BodyTooLarge(max_);
  out_->append(data, size);
  return Error();
}

// Walks the stages as a stack: output of stage i goes down to stage i + 1,
// which is drained before stage i gives more; a drained stage sends the
// walk back up for input, or, at the end, passes the end down.
Error BodyDecoder::run(const char* data, size_t size, bool end) {
  const size_t n = stages_.size();
  if (n == 0) return end ? Error() : append(data, size);
  // ended[i]: stage i has all its input (only once the body ended).
  std::vector<bool> ended(n, false);
  ended[0] = end;
  stages_[0]->Input(data, size);
  size_t i = 0;
  int idle = 0;  // pulls in a row that neither produced nor drained
  for (;;) {
    size_t produced = 0;
    bool drained = false;
    if (Error e = stages_[i]->Pull(ended[i], buffers_[i].get(), kChunk, &produced, &drained)) return e;
    idle = produced == 0 && !drained ? idle + 1 : 0;
    if (idle > 2) return Error::New("content-encoding: decoder makes no progress");
    if (produced > 0) {
      if (i + 1 == n) {
        if (Error e = append(buffers_[i].get(), produced)) return e;
      } else {
        stages_[i + 1]->Input(buffers_[i].get(), produced);
        ++i;
      }
      continue;
    }
    if (!drained) continue;  // the stage still works on what it has
    if (ended[i]) {
      if (i + 1 == n) return Error();
      ended[i + 1] = true;
      stages_[i + 1]->Input(nullptr, 0);
      ++i;
      continue;
    }
    if (i == 0) return Error();
    --i;
  }
}

Error BodyDecoder::Write(const char* data, size_t size) {
  if (err_) return err_;
  if (size == 0) return Error();
  if (!keep_prefix_) {
    if (size > max_ || in_ > max_ - size) return err_ = BodyTooLarge(max_);
    in_ += size;
  }
  if (Error e = run(data, size, false)) err_ = e;
  return err_;
}

Error BodyDecoder::Finish() {
  if (err_) return err_;
  if (Error e = run(nullptr, 0, true)) err_ = e;
  return err_;
}

}  // namespace corvane::httpclient
