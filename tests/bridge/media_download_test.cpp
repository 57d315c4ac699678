/*
 * Pins down the helpers that decide which media links may be fetched and what the fetched bytes
 * are, mostly through tables of inputs with exact results. URL checks come first and compare
 * complete error texts, so rewording a message breaks them. Two separate byte checks follow, one
 * giving a short format class and one a MIME type, and they differ in how much of a WebP header
 * they need. The in-memory file test is one long sequence in which each step relies on the size
 * and offset left by the steps before it.
 */
#include "bridge/media_download.h"

#include <gtest/gtest.h>

#include "bridge/media_send.h"
#include "core/base64.h"

namespace corvane::bridge {
namespace {

// The list depends on the platform. Instagram's is empty, as checked below, so this suite uses
// Facebook's.
const std::vector<std::string> kTrusted = TrustedMediaDomains(types::Platform::Facebook);

TEST(ValidateMediaURLTest, EveryRuleAndText) {
  // Domains match on whole labels: evilfbcdn.net ends in fbcdn.net but has no dot before it, so it
  // is refused. The host is lowercased, loses its trailing dot and is percent-decoded before the
  // check, so %2f turns into a slash and is refused despite the .fbcdn.net ending. The port is
  // compared as text: 443 passes, 0443 does not. A bare @ already counts as user info.
  struct Case {
    std::string url;
    std::string err;  // "" when accepted
  } cases[] = {
      {"https://scontent.xx.fbcdn.net/v/a.png?x=1", ""},
      {"https://scontent.xx.fbcdn.net:443/a.png", ""},
      {"HTTPS://fbcdn.net/a.png", ""},
      {"https://SCONTENT.FBCDN.NET./a.png", ""},
      {"https://www.messenger.com/a", ""},
      {"https://cdn.fbsbx.com/a", ""},
      {"https://facebook.com/a", ""},
      {"http://scontent.xx.fbcdn.net/a.png", "media URL must be an HTTPS URL without user info"},
      {"https://user@scontent.xx.fbcdn.net/a.png", "media URL must be an HTTPS URL without user info"},
      {"https://@scontent.xx.fbcdn.net/a.png", "media URL must be an HTTPS URL without user info"},
      {"https:///a.png", "media URL must be an HTTPS URL without user info"},
      {"/relative/a.png", "media URL must be an HTTPS URL without user info"},
      {"https://scontent.xx.fbcdn.net:8443/a.png", "media URL uses a disallowed port"},
      {"https://scontent.xx.fbcdn.net:0443/a.png", "media URL uses a disallowed port"},
      {"https://evilfbcdn.net/a.png", "media host is not trusted: evilfbcdn.net"},
      {"https://fbcdn.net.evil.com/a.png", "media host is not trusted: fbcdn.net.evil.com"},
      {"https://EVIL.com./a.png", "media host is not trusted: evil.com"},
      {"https://evil.com%2f.fbcdn.net/a.png", "media host is not trusted: evil.com/.fbcdn.net"},
  };
  for (const Case& c : cases) {
    auto u = validateMediaURL(c.url, kTrusted);
    if (c.err.empty()) {
      EXPECT_TRUE(u.ok()) << c.url << ": " << u.error().Text();
    } else {
      ASSERT_FALSE(u.ok()) << c.url;
      EXPECT_EQ(u.error().Text(), c.err) << c.url;
    }
  }
  // A URL that cannot be parsed has its own error. Only the start of the text is fixed, as the
  // rest describes the parse failure.
  auto bad = validateMediaURL("https://a b/", kTrusted);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Text().starts_with("invalid media URL: ")) << bad.error().Text();
  EXPECT_TRUE(TrustedMediaDomains(types::Platform::Instagram).empty());
}

// A signature has to be complete: two bytes of the JPEG one or seven of the PNG one give no class.
// For WebP the four bytes after RIFF may hold anything, since they are a length field.
TEST(MediaMimeClassTest, LeadingBytes) {
  EXPECT_EQ(mediaMimeClass("\xFF\xD8\xFF"), "JPEG");
  EXPECT_EQ(mediaMimeClass("\xFF\xD8"), "");
  EXPECT_EQ(mediaMimeClass(std::string_view("\x89PNG\r\n\x1A\n", 8)), "PNG");
  EXPECT_EQ(mediaMimeClass(std::string_view("\x89PNG\r\n\x1A", 7)), "");
  EXPECT_EQ(mediaMimeClass("GIF87a"), "GIF");
  EXPECT_EQ(mediaMimeClass("GIF89a"), "GIF");
  EXPECT_EQ(mediaMimeClass("GIF88a"), "");
  EXPECT_EQ(mediaMimeClass("RIFF\x01\x02\x03\x04WEBP"), "WEBP");
  EXPECT_EQ(mediaMimeClass("RIFF\x01\x02\x03\x04WEB"), "");
  EXPECT_EQ(mediaMimeClass("%PDF-1.7"), "");
  EXPECT_EQ(mediaMimeClass(""), "");
}

TEST(SniffImageTest, ImagePatternsOnly) {
  EXPECT_EQ(sniffImageContentType(std::string_view("\x89PNG\r\n\x1A\n", 8)), "image/png");
  EXPECT_EQ(sniffImageContentType("\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(sniffImageContentType("GIF89a..."), "image/gif");
  EXPECT_EQ(sniffImageContentType("RIFF\x01\x02\x03\x04WEBPVP8 "), "image/webp");
  // The WHATWG pattern needs "VP" after "WEBP", unlike the format class.
  EXPECT_EQ(sniffImageContentType("RIFF\x01\x02\x03\x04WEBPXX"), "");
  EXPECT_EQ(sniffImageContentType("BM...."), "image/bmp");
  // The length is given explicitly because the pattern starts with a zero byte; read as a C string
  // it would be empty.
  EXPECT_EQ(sniffImageContentType(std::string_view("\x00\x00\x01\x00", 4)), "image/x-icon");
  EXPECT_EQ(sniffImageContentType("<!DOCTYPE html><html>"), "");
  EXPECT_EQ(sniffImageContentType(""), "");
}

TEST(DecodeExactBase64Test, CanonicalPaddedOnly) {
  // 32 bytes encode to 44 characters: ten full groups of three bytes, then two bytes that need one
  // = sign.
  const std::string k32 = core::Base64Encode(std::string(32, 'k'));
  ASSERT_TRUE(decodeExactBase64(k32, 32).ok());
  EXPECT_EQ(decodeExactBase64("", 32).error().Text(), "base64 value is empty");
  const std::string want = "base64 value must encode exactly 32 bytes";
  // 31 bytes also encode to 44 characters, with two = signs, so the length of the text cannot tell
  // the two apart; the decoded size must be checked.
  EXPECT_EQ(decodeExactBase64(core::Base64Encode(std::string(31, 'k')), 32).error().Text(), want);
  EXPECT_EQ(decodeExactBase64(k32.substr(0, k32.size() - 1), 32).error().Text(), want);  // padding missing
  std::string loose = k32;
  // The character before the = carries four data bits and two padding bits. It was s (101100) and
  // becomes x (110001), whose last two bits are not zero. A lenient decoder would still return 32
  // bytes.
  loose[loose.size() - 2] = 'x';  // non-zero padding bits
  EXPECT_EQ(decodeExactBase64(loose, 32).error().Text(), want);
  EXPECT_EQ(decodeExactBase64(std::string(44, '!'), 32).error().Text(), want);
}

TEST(BoundedMemoryFileTest, NeverHoldsMoreThanItsMaximum) {
  constexpr int64_t kMax = 5242880;
  boundedMemoryFile f(kMax);
  // One byte at offset kMax would end at kMax + 1. The refused write leaves the size at 0, so
  // nothing is grown before the check.
  auto w = f.WriteAt("x", 1, kMax);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "diagnostic media exceeds byte limit");
  EXPECT_EQ(f.Stat().size, 0);
  // Truncate returns an error that is false on success. Growing to exactly the maximum is allowed.
  EXPECT_FALSE(f.Truncate(kMax));
  EXPECT_EQ(f.Stat().size, kMax);
  EXPECT_EQ(f.Truncate(kMax + 1).Text(), "diagnostic media exceeds byte limit");
  EXPECT_EQ(f.Truncate(-1).Text(), "diagnostic media exceeds byte limit");
  // Back to empty, so that the byte-by-byte checks below start from a known state.
  EXPECT_FALSE(f.Truncate(0));
  EXPECT_EQ(f.WriteAt("a", 1, -1).error().Text(), "negative diagnostic media offset");

  ASSERT_TRUE(f.Write("hello", 5).ok());
  ASSERT_TRUE(f.WriteAt("ab", 2, 8).ok());  // the gap is zeros
  EXPECT_EQ(f.Bytes(), core::Bytes({'h', 'e', 'l', 'l', 'o', 0, 0, 0, 'a', 'b'}));
  char buf[8];
  // Ten bytes are stored and reading starts at 6, so 4 of the 8 requested arrive. The short read
  // is a success with eof set, not an error.
  auto r = f.ReadAt(buf, 8, 6);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->n, 4u);
  EXPECT_TRUE(r->eof);
  EXPECT_EQ(f.ReadAt(buf, 1, -1).error().Text(), "negative diagnostic media offset");

  // The second argument picks the base: 0 the start, 1 the current offset, 2 the end. With 10
  // bytes stored, -1 from the end is 9 and -11 would be -1, which is refused with the same text as
  // going past the maximum.
  EXPECT_EQ(*f.Seek(0, 0), 0);
  EXPECT_EQ(*f.Seek(2, 1), 2);
  EXPECT_EQ(*f.Seek(-1, 2), 9);
  EXPECT_EQ(f.Seek(0, 3).error().Text(), "invalid diagnostic media seek");
  EXPECT_EQ(f.Seek(-11, 2).error().Text(), "diagnostic media seek exceeds byte limit");
  EXPECT_EQ(f.Seek(kMax + 1, 0).error().Text(), "diagnostic media seek exceeds byte limit");
  // Seeking beyond the stored data is fine up to the maximum itself, but a write of one byte from
  // there would pass it and fails.
  EXPECT_EQ(*f.Seek(kMax, 0), kMax);
  EXPECT_FALSE(f.Write("z", 1).ok());
  EXPECT_FALSE(f.Truncate(3));
  auto at = f.Read(buf, 1);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->n, 0u);  // the offset was pulled back to the end
  EXPECT_TRUE(at->eof);
  EXPECT_EQ(f.Stat().name, "diagnostic-memory");
  EXPECT_FALSE(f.Stat().is_dir);
}

// The extension alone decides, in any letter case, and image/jpeg is the answer when there is
// none. A name that is nothing but an extension, such as .webp, still counts as having one; webp
// without the dot does not.
TEST(ImageMimeTypeTest, ByTheNameOnly) {
  EXPECT_EQ(imageMimeType("PHOTO.PNG"), "image/png");
  EXPECT_EQ(imageMimeType("photo.jpeg"), "image/jpeg");
  EXPECT_EQ(imageMimeType("photo"), "image/jpeg");
  EXPECT_EQ(imageMimeType(""), "image/jpeg");
  EXPECT_EQ(imageMimeType(".webp"), "image/webp");
  EXPECT_EQ(imageMimeType("webp"), "image/jpeg");
  EXPECT_EQ(imageMimeType("a.Gif"), "image/gif");
}

}  // namespace
}  // namespace corvane::bridge
