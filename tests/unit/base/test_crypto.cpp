// Known-answer checks of the system crypto wrappers and the encodings on top. Platform-neutral on purpose: the
// same vectors must hold for the OpenSSL build and the Windows (CNG) build.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "base/crypto.h"
#include "base/ids.h"

using namespace zf;

namespace {
std::string rep(char c, size_t n) { return std::string(n, c); }
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}
}  // namespace

TEST(Crypto, Sha256KnownAnswers) {
  struct Case {
    std::string input, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {rep('a', 1000000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(crypto::sha256(c.input).size(), 32u);
    EXPECT_EQ(ids::hex(crypto::sha256(c.input)), c.hex);
    EXPECT_EQ(ids::sha256_hex(c.input), c.hex);
  }
}

// Chunk sizes around the 64-byte block, so a wrapper that drops or repeats a partial block shows.
TEST(Crypto, Sha256StreamingEqualsOneShot) {
  std::string data;
  for (int i = 0; i < 10007; ++i) data.push_back(static_cast<char>((i * 131 + 7) & 0xff));
  const std::string whole = crypto::sha256(data);
  for (size_t chunk : {1u, 3u, 63u, 64u, 65u, 1000u, 10007u}) {
    SCOPED_TRACE(chunk);
    crypto::Sha256 h;
    for (size_t at = 0; at < data.size(); at += chunk) h.update(std::string_view(data).substr(at, chunk));
    EXPECT_EQ(h.finish(), whole);
  }
  crypto::Sha256 a;
  for (int i = 0; i < 1000; ++i) a.update(rep('a', 1000));
  crypto::Sha256 moved = std::move(a);  // the state travels with a move
  EXPECT_EQ(ids::hex(moved.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_THROW(moved.update("x"), std::logic_error);
  EXPECT_THROW(moved.finish(), std::logic_error);
}

TEST(Crypto, HmacSha1KnownAnswers) {
  struct Case {
    std::string key, message, hex;
  } cases[] = {
      // RFC 2202, all seven cases; 6 and 7 have an 80-byte key, longer than the 64-byte block, so it is hashed first.
      {rep('\x0b', 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {rep('\xaa', 20), rep('\xdd', 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}),
       rep('\xcd', 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {rep('\x0c', 20), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {rep('\xaa', 80), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {rep('\xaa', 80), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      // RFC 4226 appendix D: the one-time-code secret and 8-byte big-endian counters 0..2.
      {"12345678901234567890", bytes({0, 0, 0, 0, 0, 0, 0, 0}), "cc93cf18508d94934c64b65d8ba7667fb7cde4b0"},
      {"12345678901234567890", bytes({0, 0, 0, 0, 0, 0, 0, 1}), "75a48a19d4cbe100644e8ac1397eea747a2d33ab"},
      {"12345678901234567890", bytes({0, 0, 0, 0, 0, 0, 0, 2}), "0bacb7fa082fef30782211938bc1c5e70416ff44"},
      {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 20));
    EXPECT_EQ(ids::hex(crypto::hmac_sha1(c.key, c.message)), c.hex);
  }
}

TEST(Crypto, RandomBytes) {
  for (size_t n : {0u, 1u, 16u, 1000u}) EXPECT_EQ(crypto::random_bytes(n).size(), n);
  EXPECT_NE(crypto::random_bytes(32), crypto::random_bytes(32));
  // Filled, not merely sized: 4096 random bytes miss fewer than 56 of the 256 values with overwhelming odds.
  std::string big = crypto::random_bytes(4096);
  EXPECT_GT(std::set<char>(big.begin(), big.end()).size(), 200u);
}

TEST(Crypto, EqualConstantTime) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},
      {"Token", "token", false},
      {"token", "toke", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // past a zero byte still counts
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::equal_constant_time(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Base64, RoundTripsAndKnownEncodings) {
  struct Case {
    std::string raw, text, url;
  } cases[] = {
      // RFC 4648 section 10, then bytes that use '+' and '/'.
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {bytes({0xfb, 0xff}), "+/8=", "-_8"},
      {bytes({0, 0x10, 0x83, 0x10, 0x51, 0x87}), "ABCDEFGH", "ABCDEFGH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ids::base64(c.raw), c.text);
    EXPECT_EQ(ids::base64url(c.raw), c.url);
    EXPECT_EQ(ids::unbase64(c.text), c.raw);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t len = 0; len <= all.size(); len += 37) EXPECT_EQ(ids::unbase64(ids::base64(all.substr(0, len))), all.substr(0, len));
}

TEST(Base64, DecodingLeniencyAndBadInput) {
  struct Case {
    std::string text;
    std::optional<std::string> raw;
  } cases[] = {
      {"YW\nJj", "abc"},           // wrapped lines
      {" YQ==\r\n", "a"},          // surrounding spaces and CRLF
      {"Y Q = =", "a"},            // spaces anywhere
      {"YR==", "a"},               // unused low bits set: ignored, as common decoders do
      {"Y*==", std::nullopt},      // foreign character
      {"YWJ", std::nullopt},       // not a multiple of four
      {"YQ=", std::nullopt},
      {"YQ=A", std::nullopt},      // data after padding
      {"YQ==YWJj", std::nullopt},  // padding in the middle
      {"A===", std::nullopt},      // more padding than a group can have
      {"====", std::nullopt},
      {"YWJj\t", std::nullopt},    // tab is not among the skipped blanks
      {"YW-_", std::nullopt},      // URL-safe alphabet is not accepted here
      {std::string("YQ==\0", 5), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ids::unbase64(c.text), c.raw) << c.text;
}

TEST(Ids, HexAndRandomHex) {
  EXPECT_EQ(ids::hex(bytes({0, 0x0f, 0xa0, 0xff})), "000fa0ff");
  EXPECT_EQ(ids::hex(""), "");
  for (size_t n : {0u, 1u, 7u, 8u, 32u}) {
    auto h = ids::random_hex(n);
    EXPECT_EQ(h.size(), n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}
