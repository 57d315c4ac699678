#include "corvane/httpclient/content_decoding.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <functional>

namespace corvane::httpclient {

using core::Error;

namespace {

using Emit = std::function<Error(const char*, size_t)>;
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

class BodyDecoder::Stage {
 public:
  virtual ~Stage() = default;
  // Decodes `n` bytes; `end` says no more input follows, and the coded
  // stream must then be complete.
  virtual Error Feed(const char* in, size_t n, bool end, const Emit& emit) = 0;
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

  Error Feed(const char* in, size_t n, bool end, const Emit& emit) override {
    if (!gzip_ && !decided_) {
      head_.append(in, n);
      if (head_.size() < 2 && !end) return Error();
      decided_ = true;
      const auto cmf = head_.size() >= 2 ? static_cast<unsigned char>(head_[0]) : 0u;
      const auto flg = head_.size() >= 2 ? static_cast<unsigned char>(head_[1]) : 0u;
      const bool zlib = head_.size() >= 2 && (cmf & 0x0f) == 8 && ((cmf << 8) | flg) % 31 == 0;
      init(zlib ? 15 : -15);
      std::string head = std::move(head_);
      return run(head.data(), head.size(), end, emit);
    }
    return run(in, n, end, emit);
  }

 private:
  const char* name() const { return gzip_ ? "gzip" : "deflate"; }

  Error run(const char* in, size_t n, bool end, const Emit& emit) {
    if (!ready_) return Error::Format("{}: decoder setup failed", name());
    started_ = started_ || n > 0;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z_.avail_in = static_cast<uInt>(n);
    char buf[kChunk];
    while (z_.avail_in > 0 || (!done_ && n > 0)) {
      if (done_) {
        if (!gzip_) {
          z_.avail_in = 0;  // bytes after a deflate stream are ignored
          break;
        }
        // Another gzip member follows.
        inflateReset(&z_);
        done_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof(buf);
      int r = inflate(&z_, Z_NO_FLUSH);
      size_t produced = sizeof(buf) - z_.avail_out;
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return Error::Format("{}: invalid compressed data", name());
      if (produced > 0) {
        if (Error e = emit(buf, produced)) return e;
      }
      if (r == Z_STREAM_END) {
        done_ = true;
        continue;
      }
      if (r == Z_BUF_ERROR || (z_.avail_in == 0 && z_.avail_out != 0)) break;
    }
    if (end && started_ && !done_) return Error::Format("{}: unexpected end of compressed body", name());
    return Error();
  }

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

  Error Feed(const char* in, size_t n, bool end, const Emit& emit) override {
    if (!s_) return Error::New("br: decoder setup failed");
    static const uint8_t kNone = 0;
    const uint8_t* next_in = in ? reinterpret_cast<const uint8_t*>(in) : &kNone;
    size_t avail_in = n;
    uint8_t buf[kChunk];
    for (;;) {
      if (result_ == BROTLI_DECODER_RESULT_SUCCESS) break;  // bytes after the stream are ignored
      uint8_t* next_out = buf;
      size_t avail_out = sizeof(buf);
      result_ = BrotliDecoderDecompressStream(s_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      if (result_ == BROTLI_DECODER_RESULT_ERROR) return Error::New("br: invalid compressed data");
      size_t produced = sizeof(buf) - avail_out;
      if (produced > 0) {
        if (Error e = emit(reinterpret_cast<const char*>(buf), produced)) return e;
      }
      if (result_ == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;
    }
    if (end && result_ != BROTLI_DECODER_RESULT_SUCCESS && (n > 0 || started_))
      return Error::New("br: unexpected end of compressed body");
    started_ = started_ || n > 0;
    return Error();
  }

 private:
  BrotliDecoderState* s_;
  BrotliDecoderResult result_ = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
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

  Error Feed(const char* in, size_t n, bool end, const Emit& emit) override {
    if (!d_) return Error::New("zstd: decoder setup failed");
    if (n == 0) {
      // A call without input would start the next frame and forget that
      // the last one was complete.
      if (end && started_ && last_ != 0) return Error::New("zstd: unexpected end of compressed body");
      return Error();
    }
    ZSTD_inBuffer input{in, n, 0};
    char buf[kChunk];
    for (;;) {
      ZSTD_outBuffer output{buf, sizeof(buf), 0};
      const size_t before = input.pos;
      size_t r = ZSTD_decompressStream(d_, &output, &input);
      if (ZSTD_isError(r)) return Error::Format("zstd: {}", ZSTD_getErrorName(r));
      // A call that did nothing after a frame's end says nothing about it.
      if (r == 0 || input.pos != before || output.pos > 0) last_ = r;
      if (output.pos > 0) {
        if (Error e = emit(buf, output.pos)) return e;
      }
      if (input.pos == input.size && output.pos < output.size) break;
    }
    started_ = started_ || n > 0;
    if (end && started_ && last_ != 0) return Error::New("zstd: unexpected end of compressed body");
    return Error();
  }

 private:
  ZSTD_DCtx* d_;
  size_t last_ = 0;
  bool started_ = false;
};

}  // namespace

BodyDecoder::BodyDecoder(std::string_view encoding, size_t max_bytes, std::string* out) : max_(max_bytes), out_(out) {
  std::vector<std::unique_ptr<Stage>> applied;
  size_t pos = 0;
  while (pos <= encoding.size()) {
    size_t comma = encoding.find(',', pos);
    if (comma == std::string_view::npos) comma = encoding.size();
    std::string coding = lowerTrim(encoding.substr(pos, comma - pos));
    pos = comma + 1;
    if (coding.empty() || coding == "identity") continue;
    if (coding == "gzip" || coding == "x-gzip") {
      applied.push_back(std::make_unique<ZlibStage>(true));
    } else if (coding == "deflate") {
      applied.push_back(std::make_unique<ZlibStage>(false));
    } else if (coding == "br") {
      applied.push_back(std::make_unique<BrotliStage>());
    } else if (coding == "zstd") {
      applied.push_back(std::make_unique<ZstdStage>());
    } else {
      // A coding we cannot undo: the caller gets the bytes as they came.
      applied.clear();
      break;
    }
  }
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) stages_.push_back(std::move(*it));
}

BodyDecoder::~BodyDecoder() = default;

Error BodyDecoder::append(const char* data, size_t size) {
  if (size > max_ || out_->size() > max_ - size) return BodyTooLarge(max_);
  out_->append(data, size);
  return Error();
}

Error BodyDecoder::push(size_t stage, const char* data, size_t size, bool end) {
  if (stage == stages_.size()) return end ? Error() : append(data, size);
  Emit next = [this, stage](const char* p, size_t n) { return push(stage + 1, p, n, false); };
  if (Error e = stages_[stage]->Feed(data, size, end, next)) return e;
  if (end) return push(stage + 1, nullptr, 0, true);
  return Error();
}

Error BodyDecoder::Write(const char* data, size_t size) {
  if (size == 0) return Error();
  if (size > max_ || in_ > max_ - size) return BodyTooLarge(max_);
  in_ += size;
  return push(0, data, size, false);
}

Error BodyDecoder::Finish() { return push(0, nullptr, 0, true); }

}  // namespace corvane::httpclient
