// Base64 strict and lenient decoding, UUIDs and the secure generator.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/crypto/random.h"
#include "platform/crypto/uuid.h"

namespace {

struct Base64Case {
  const char* text;
  const char* strict;   // decoded text, or nullptr when strict decoding refuses
  const char* lenient;  // same for lenient decoding
};

// The table shows strict decoding accepting only canonical padded text, while lenient decoding
// skips characters outside the alphabet, accepts missing or short padding and set unused bits, yet
// still refuses data after padding, padding first and a lone leftover symbol. In "Zh==", 'Z' is 25
// (011001) and 'h' is 33 (100001): the first eight bits give 0x66, 'f', and the leftover 0001 is
// the nonzero unused part.
TEST(Base64, StrictAndLenientTable) {
  const Base64Case cases[] = {
      {"", "", ""},
      {"Zg==", "f", "f"},
      {"Zm8=", "fo", "fo"},
      {"Zm9v", "foo", "foo"},
      {"Zm9vYmFy", "foobar", "foobar"},
      {"Zm9vYg", nullptr, "foob"},         // missing padding
      {"Zm9v\nYmFy", nullptr, "foobar"},   // line break
      {" Zm9v YmFy ", nullptr, "foobar"},  // blanks
      {"Zm9v*YmFy", nullptr, "foobar"},    // stray character
      {"Zg=", nullptr, "f"},               // short padding
      {"Zg==Zg==", nullptr, nullptr},      // data after padding
      {"=Zg=", nullptr, nullptr},          // padding first
      {"Z===", nullptr, nullptr},          // one dangling symbol
      {"Z", nullptr, nullptr},
      {"Zh==", nullptr, "f"},  // non-zero unused bits
      {"Zm9=", nullptr, "fo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto strict = platform::base64DecodeStrict(c.text);
    auto lenient = platform::base64DecodeLenient(c.text);
    // ASSERT_TRUE ends the test on a refusal, so the decoded bytes are only dereferenced after a
    // success.
    if (c.strict) {
      ASSERT_TRUE(strict.ok());
      EXPECT_EQ(std::string(strict->begin(), strict->end()), c.strict);
    } else {
      EXPECT_FALSE(strict.ok());
    }
    if (c.lenient) {
      ASSERT_TRUE(lenient.ok());
      EXPECT_EQ(std::string(lenient->begin(), lenient->end()), c.lenient);
    } else {
      EXPECT_FALSE(lenient.ok());
    }
  }
}

// Messages are matched by substring; offsets count from zero, so '*' in "Zm9v*A==" sits at 4 and
// the first '=' of "Zg==Zg==" at 2.
TEST(Base64, ErrorsSayWhereTheTextWentWrong) {
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"Zm9v*A==", "a character outside the alphabet at offset 4"},
      {"Zm9vY", "length 5 is not a multiple of 4"},
      {"Zg==Zg==", "padding before the end at offset 2"},
      {"Zh==", "unused bits set"},
  };
  for (const auto& c : cases) {
    auto decoded = platform::base64DecodeStrict(c.text);
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error().domain, platform::kDataErrorDomain);
    EXPECT_NE(decoded.errorMessage().find(c.says), std::string::npos) << decoded.errorMessage();
  }
  EXPECT_NE(platform::base64DecodeLenient("Zg==Zg").errorMessage().find("data after the padding"), std::string::npos);
}

TEST(Base64, RoundTripsEveryByte) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // Lengths run 0, 37, 74, 111, 148, 185, 222, whose remainders modulo 3 are 0, 1, 2, 0, 1, 2, 0,
  // so every padding case is round-tripped.
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::vector<std::uint8_t> part(all.begin(), all.begin() + static_cast<long>(n));
    auto back = platform::base64DecodeStrict(platform::base64Encode(part));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, part);
  }
}

TEST(Uuid, Version4UpperCaseAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    auto made = platform::uuidV4String();
    ASSERT_TRUE(made.ok()) << made.errorMessage();
    const std::string id = *made;
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(platform::isUuidString(id)) << id;
    // Index 14 holds the version digit and index 19 the variant digit, which must be 8, 9, A or B.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
    for (char c : id) EXPECT_FALSE(c >= 'a' && c <= 'z') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
  // Refused in turn: 35 characters, 'x' where a hyphen belongs, and the non-hex 'g'.
  EXPECT_FALSE(platform::isUuidString("00000000-0000-0000-0000-00000000000"));
  EXPECT_FALSE(platform::isUuidString("00000000x0000-0000-0000-000000000000"));
  EXPECT_FALSE(platform::isUuidString("0000000g-0000-0000-0000-000000000000"));
}

std::vector<std::string> makeUuids(int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back(platform::uuidV4String().value());
  return ids;
}

// UUIDs come from random bytes drawn ahead in blocks: a forked child must draw its own, not make
// the very UUIDs its parent makes next.
TEST(Uuid, ForkedChildNeverRepeatsItsParent) {
  constexpr int kEach = 600;                   // more than one block's worth
  ASSERT_TRUE(platform::uuidV4String().ok());  // the parent's block is drawn before the fork
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // After fork both processes hold the same drawn-ahead block; a child reusing it would make the
  // parent's next ids, and the set below would hold fewer than 1200.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child writes its ids back to back, 36 characters each, and leaves with _exit so that no
  // exit handlers or stdio flushing inherited from the parent run in it.
  if (child == 0) {
    ::close(pipeFds[0]);
    std::string all;
    for (const auto& id : makeUuids(kEach)) all += id;
    const bool written = ::write(pipeFds[1], all.data(), all.size()) == static_cast<ssize_t>(all.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipeFds[1]);
  const auto parentIds = makeUuids(kEach);
  std::string childText;
  char buffer[4096];
  // read returns 0 only once every write end is closed, which is why the parent closed its own
  // before reading; EINTR is retried.
  for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    ASSERT_GT(got, 0);
    childText.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(childText.size(), 36u * kEach);
  std::set<std::string> seen(parentIds.begin(), parentIds.end());
  for (int i = 0; i < kEach; ++i) {
    const std::string id = childText.substr(36u * static_cast<std::size_t>(i), 36);
    EXPECT_TRUE(platform::isUuidString(id) && id[14] == '4') << id;
    seen.insert(id);
  }
  // 1200 distinct ids means no repeat within either process or between them.
  EXPECT_EQ(seen.size(), 2u * kEach);
}

// Two threads draw from the shared generator at once; 2000 distinct ids means neither was handed
// the other's bytes.
TEST(Uuid, ThreadsMakeDistinctUuids) {
  std::vector<std::string> a, b;
  std::thread first([&] { a = makeUuids(1000); });
  std::thread second([&] { b = makeUuids(1000); });
  first.join();
  second.join();
  std::set<std::string> seen(a.begin(), a.end());
  seen.insert(b.begin(), b.end());
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(SecureRandom, GivesRequestedLengthAndVaries) {
  // A zero-length request succeeds with no bytes; two 32-byte draws could match only by a 2^-256
  // chance.
  EXPECT_TRUE(platform::secureRandomBytes(0)->empty());
  auto a = platform::secureRandomBytes(32);
  auto b = platform::secureRandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

}  // namespace
