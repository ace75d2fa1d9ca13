// Challenge and digest: HMAC-SHA1 against the RFC 2202 test vectors, the
// challenge's size and freshness, and refused inputs.

#include <gyrant-ports/ptz-port-protocol.h>

#include "log_capture.h"
#include "protocol_test_util.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using gyrant_test::Bytes;
using gyrant_test::LogCapture;

// The terminating NUL is not part of the result, so "Hi There" gives 8 bytes and the digest covers
// the characters alone.
Bytes text(const std::string &s)
{
  return Bytes(s.begin(), s.end());
}

Bytes hex(const std::string &digits)
{
  Bytes bytes;
  // Each pair of digits makes one byte: "b617" gives 0xb6, then 0x17. The bound i + 1 leaves out a
  // single digit at the end, and 40 digits give the 20 bytes of a digest.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<guint8>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The bytes count up from 1, so a length of 25 gives 0x01 to 0x19, the key of case 4.
Bytes counting_key(size_t length)
{
  Bytes key(length);
  for (size_t i = 0; i < length; i++)
    key[i] = static_cast<guint8>(i + 1);
  return key;
}

struct Vector {
  const char *name;
  Bytes key;
  Bytes data;
  Bytes digest;
};

// RFC 2202, section 3, and one short key over "abc".
const Vector vectors[] = {
    {"rfc2202 case 1", Bytes(20, 0x0b), text("Hi There"), hex("b617318655057264e28bc0b6fb378c8ef146be00")},
    {"rfc2202 case 2", text("Jefe"), text("what do ya want for nothing?"),
     hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79")},
    {"rfc2202 case 3", Bytes(20, 0xaa), Bytes(50, 0xdd), hex("125d7342b9ac11cd91a39af48aa17b4f63f175d3")},
    {"rfc2202 case 4", counting_key(25), Bytes(50, 0xcd), hex("4c9007f4026250c6bc8414f9bf50c86c2d7235da")},
    {"rfc2202 case 5", Bytes(20, 0x0c), text("Test With Truncation"), hex("4c1a03424b55e07fe7f27be1d58bb9324a9a5a04")},
    {"rfc2202 case 6", Bytes(80, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
     hex("aa4ae5e15272d00e95705637ce8a3b55ed402112")},
    {"rfc2202 case 7", Bytes(80, 0xaa),
     text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
     hex("e8e99d0f45237d786d6bbaa7965c7808bbff1a91")},
    {"3-byte key over abc", text("key"), text("abc"), hex("4fd0b215276ef12f2b3e4c8ecac2811498b656fc")},
};

TEST(Digest, HmacSha1MatchesTheTestVectors)
{
  for (const auto &v : vectors) {
    SCOPED_TRACE(v.name);
    guint8 output[64] = {};
    guint output_length = 0;
    // Success is reported by returning the caller's own output pointer; RefusedInputs expects
    // nullptr from the same function for a negative key length.
    EXPECT_EQ(hmac_sha1(v.key.data(), static_cast<gint>(v.key.size()), v.data.data(), static_cast<guint>(v.data.size()),
                        output, &output_length),
              output);
    // The length is settled before 20 bytes are compared. A mismatch ends the whole test here, so
    // later vectors would not run.
    ASSERT_EQ(output_length, 20u);
    EXPECT_EQ(Bytes(output, output + 20), v.digest);
  }
}

TEST(Digest, CreateDigestGivesTheCallerA20ByteDigest)
{
  for (const auto &v : vectors) {
    SCOPED_TRACE(v.name);
    guint8 *digest = nullptr;
    guint digest_length = 0;
    LogCapture log;
    ASSERT_TRUE(create_digest(v.key.data(), static_cast<gint>(v.key.size()), v.data.data(),
                              static_cast<guint>(v.data.size()), &digest, &digest_length));
    // The pointer must be checked before the comparison below reads 20 bytes through it.
    ASSERT_NE(digest, nullptr);
    EXPECT_EQ(digest_length, 20u);
    EXPECT_EQ(Bytes(digest, digest + 20), v.digest);
    EXPECT_TRUE(log.texts().empty());
    // The digest is allocated for the caller, who has to release it with g_free.
    g_free(digest);
  }
}

TEST(Digest, RefusedInputs)
{
  const Bytes key = text("key");
  const Bytes data = text("abc");
  guint8 *digest = nullptr;
  guint length = 0;
  struct Case {
    const char *name;
    const guint8 *key;
    gint key_length;
    const guint8 *data;
    guint8 **digest;
    guint *length;
  };
  // Each row spoils one argument and keeps the others valid, so a refusal can be put down to that
  // argument alone.
  const Case cases[] = {
      {"no key", nullptr, 3, data.data(), &digest, &length},
      {"no data", key.data(), 3, nullptr, &digest, &length},
      {"no digest place", key.data(), 3, data.data(), nullptr, &length},
      {"no length place", key.data(), 3, data.data(), &digest, nullptr},
      {"negative key length", key.data(), -1, data.data(), &digest, &length},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_FALSE(create_digest(c.key, c.key_length, c.data, 3, c.digest, c.length));
    // The capture is new for each case, so the list must hold exactly the one line of this call.
    EXPECT_EQ(log.texts(), std::vector<std::string>{"create_digest invalid input"});
    EXPECT_EQ(log.lines().at(0).priority, LOG_ERR);
    // All cases share this pointer. It has to stay null, which shows that a refused call hands out
    // no buffer that would need freeing.
    EXPECT_EQ(digest, nullptr);
  }

  guint8 output[64] = {};
  EXPECT_EQ(hmac_sha1(key.data(), -1, data.data(), 3, output, &length), nullptr);
}

TEST(Challenge, SixtyFourFreshBytes)
{
  // The set drops duplicates, so its size counts distinct challenges: one repeat among the 8 would
  // leave 7.
  std::set<Bytes> seen;
  for (int i = 0; i < 8; i++) {
    guint8 *challenge = nullptr;
    guint length = 0;
    ASSERT_TRUE(create_challenge(&challenge, &length));
    ASSERT_NE(challenge, nullptr);
    EXPECT_EQ(length, 64u);
    seen.insert(Bytes(challenge, challenge + 64));
    g_free(challenge);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Challenge, RefusedInputs)
{
  guint8 *challenge = nullptr;
  guint length = 0;
  // One capture spans both calls, so two equal lines are expected. Each call gets one valid place,
  // and that place must keep its initial value.
  LogCapture log;
  EXPECT_FALSE(create_challenge(nullptr, &length));
  EXPECT_FALSE(create_challenge(&challenge, nullptr));
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"create_challenge invalid input", "create_challenge invalid input"}));
  EXPECT_EQ(challenge, nullptr);
  EXPECT_EQ(length, 0u);
}

} // namespace
