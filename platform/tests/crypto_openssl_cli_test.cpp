// SHA-256 and AES-256-CBC checked against the openssl command-line tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto/aes.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/sha256.h"
#include "platform/testing/temp_folder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Fixture giving each test a scratch folder plus helpers to write bytes to a file, read them back
// and run a shell command, so the library's output can be compared byte for byte with what the
// openssl tool makes from the same files.
class OpenSslCli : public ::testing::Test {
 protected:
  // FAIL() here returns from SetUp, and gtest then skips the test body, so a missing tool is
  // reported once with its cause rather than as a string of nonzero exit statuses.
  void SetUp() override {
    // tools/install-deps.sh installs the tool, so its absence is a broken machine, not a skip.
    if (std::system("openssl version > /dev/null 2>&1") != 0)
      FAIL() << "the openssl command-line tool is missing (tools/install-deps.sh installs it)";
    ASSERT_TRUE(temp_.created());
    dir_ = temp_.path();
  }

  // Writes the bytes verbatim in binary mode and returns the full path for splicing into command
  // lines; an existing file is truncated, which lets each loop pass reuse names such as "plain".
  fs::path write(const std::string& name, const Bytes& bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  Bytes read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Runs the command through the shell and returns all it printed on standard output (standard
  // error is not captured); a nonzero exit status is recorded as a non-fatal failure naming the
  // command, and the output is still returned.
  std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
  }

  kx_test::TempFolder temp_{"kx_crypto"};
  fs::path dir_;
};

// Deterministic data that varies with position and seed. For example pattern(3, 0) is {0, 131, 6},
// since 2 * 131 = 262 and 262 & 0xff = 6; the i >> 7 term adds one per 128 positions, so byte 256
// is 2 where byte 0 is 0.
Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 7)) & 0xff);
  return b;
}

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST_F(OpenSslCli, Sha256MatchesDgst) {
  // Lengths 55 and 64 sit at SHA-256's block edges: 55 is the longest message whose padding and
  // length still fit in one 64-byte block, and 64 fills a block exactly; the last input is one
  // mebibyte.
  const std::vector<Bytes> inputs = {{},
                                     textBytes("abc"),
                                     textBytes("Gr\xC3\xBC\xC3\x9F"
                                               "e \xF0\x9F\x98\x80"),
                                     pattern(55, 1),
                                     pattern(64, 2),
                                     pattern(1 << 20, 3)};
  for (size_t i = 0; i < inputs.size(); ++i) {
    fs::path file = write("in" + std::to_string(i), inputs[i]);
    // With -r openssl prints the hex digest, then a space and the file name; the first 64
    // characters are the 32-byte digest alone.
    std::string expected = run("openssl dgst -sha256 -r " + file.string()).substr(0, 64);
    std::string ours = platform::sha256Hex(inputs[i]);
    EXPECT_EQ(ours, expected) << "input " << i;
    EXPECT_EQ(ours.size(), 64u);
  }
}

std::string hex(const Bytes& b) { return platform::hexLower(b); }

TEST_F(OpenSslCli, AesCbcRoundTripsWithEnc) {
  const Bytes key = pattern(32, 7);
  const Bytes iv = pattern(16, 9);
  // Giving -K and -iv in hex makes openssl use that raw key and IV instead of deriving them from a
  // password.
  const std::string flags = " -K " + hex(key) + " -iv " + hex(iv);
  for (size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1000u}) {
    SCOPED_TRACE(length);
    Bytes plain = pattern(length, static_cast<unsigned>(length));
    fs::path in = write("plain", plain);
    fs::path outFile = dir_ / "cipher";
    run("openssl enc -aes-256-cbc" + flags + " -in " + in.string() + " -out " + outFile.string());
    Bytes theirs = read(outFile);

    // CBC with PKCS#7 padding is deterministic for a given key and IV, so the bytes must equal
    // openssl's exactly; length 16 gives (16 / 16 + 1) * 16 = 32 bytes and length 0 gives 16.
    auto encrypted = platform::Aes256Cbc::encrypt(key, iv, plain);
    ASSERT_TRUE(encrypted.ok()) << encrypted.errorMessage();
    const Bytes ours = *encrypted;
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours.size(), (length / 16 + 1) * 16);  // PKCS#7 always pads

    // Decrypting openssl's ciphertext tests padding removal apart from this library's own
    // encryption.
    auto decrypted = platform::Aes256Cbc::decrypt(key, iv, theirs);
    ASSERT_TRUE(decrypted.ok()) << decrypted.errorMessage();
    EXPECT_EQ(*decrypted, plain);

    // And openssl reads what we wrote.
    fs::path ourFile = write("ours", ours);
    fs::path back = dir_ / "back";
    // openssl exits nonzero on padding it finds invalid, which run() records as a failure.
    run("openssl enc -d -aes-256-cbc" + flags + " -in " + ourFile.string() + " -out " + back.string());
    EXPECT_EQ(read(back), plain);
  }
}

// A plain test, not the fixture, so it runs without the openssl tool.
TEST(Aes256Cbc, RejectsBadInput) {
  const Bytes key = pattern(32, 1), iv = pattern(16, 2);
  const Bytes cipher = platform::Aes256Cbc::encrypt(key, iv, textBytes("secret text")).value();
  auto empty = platform::Aes256Cbc::decrypt(key, iv, Bytes{});
  EXPECT_FALSE(empty.ok());
  EXPECT_NE(empty.errorMessage().find("16-byte blocks"), std::string::npos) << empty.errorMessage();
  // "secret text" is 11 bytes and encrypts to 16; dropping one byte leaves 15, not a whole number
  // of blocks.
  EXPECT_FALSE(platform::Aes256Cbc::decrypt(key, iv, Bytes(cipher.begin(), cipher.end() - 1)).ok());
  Bytes otherKey = key;
  otherKey[0] ^= 1;
  // A wrong key can still yield a last block that passes as padding, so either a refusal or
  // different bytes is accepted.
  auto wrong = platform::Aes256Cbc::decrypt(otherKey, iv, cipher);
  EXPECT_TRUE(!wrong || *wrong != textBytes("secret text"));
  // Wrong key and IV sizes are thrown as exceptions, not returned as failed results: a 16-byte key
  // and an 8-byte IV are each refused.
  EXPECT_THROW(platform::Aes256Cbc::encrypt(pattern(16, 0), iv, cipher), std::invalid_argument);
  EXPECT_THROW(platform::Aes256Cbc::decrypt(key, pattern(8, 0), cipher), std::invalid_argument);
}

TEST_F(OpenSslCli, Base64EncodeMatchesOpenSsl) {
  // Lengths 0 to 5 cover every remainder modulo 3, and so no, one and two padding characters.
  for (size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 300u}) {
    Bytes data = pattern(length, 5);
    fs::path in = write("b64", data);
    // -A keeps the whole encoding on one line; a trailing newline, when there is one, is dropped
    // before comparing.
    std::string theirs = run("openssl base64 -A -in " + in.string());
    if (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
    EXPECT_EQ(platform::base64Encode(data), theirs) << length;
  }
}

}  // namespace
