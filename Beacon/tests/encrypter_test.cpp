// The encrypter: tags and their yearly rotation, the data format, keys kept in the secret store,
// the older untagged format, the openssl command line as an outside check, and the faults mended
// (keys made while decrypting, unsaved keys, a failing random source).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "Beacon/Internals/Util/BCUserDefaults.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/crypto/aes.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/sha256.h"
#include "records_test_support.h"

namespace records_test {
namespace {

// These are the metadata texts expected before the colon in encrypted data, one for each of the
// two key tags.
const std::string kOriginalMetadata = "kBCEncryptionKeyTag/AES/CBC/PKCS7/32";
const std::string kAlternateMetadata = "kBCEncryptionKeyTagAlternate/AES/CBC/PKCS7/32";

// The command's stderr is merged into the returned text so that openssl errors appear in failure
// messages. Output is read in 4096-byte chunks until end of file, and pclose returns the wait
// status, which is 0 on a clean exit.
std::string run(const std::string& command, int* status) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  *status = ::pclose(pipe);
  return output;
}

platform::Bytes bytes(const std::string& text) { return platform::Bytes(text.begin(), text.end()); }

// storedKey looks up the key stored under the keychain service name, using the tag as the account,
// and turns any failure into nullopt. metadata() returns the saved rotation text, or nullopt if it
// is missing or is not a string.
class EncrypterTest : public TelemetryFixture {
 protected:
  std::optional<std::string> storedKey(const std::string& tag) {
    return secrets_->find(BCKeychainUtil::serviceName(), tag).asOptional();
  }
  std::optional<std::string> metadata() {
    auto value = BCUserDefaults::shared().objectForKey(BCEncrypter::kMetadataKey);
    if (!value || !value->isString()) return std::nullopt;
    return *value->asString();
  }
  // Splits encrypted data into its metadata text, vector and cipher text.
  static void split(const platform::Bytes& data, std::string* metadata, platform::Bytes* vector,
                    platform::Bytes* cipher) {
    // The layout is metadata, a colon, a 16-byte vector, then cipher text. The metadata texts
    // contain no colon, so the first colon is always the separator, even when vector or cipher
    // bytes equal ':'.
    auto colon = std::find(data.begin(), data.end(), ':');
    ASSERT_NE(colon, data.end());
    *metadata = std::string(data.begin(), colon);
    // A failed ASSERT returns only from split, leaving the outputs unset, and the calling test
    // carries on.
    ASSERT_GE(data.end() - colon - 1, 16);
    *vector = platform::Bytes(colon + 1, colon + 17);
    *cipher = platform::Bytes(colon + 17, data.end());
  }
};

TEST_F(EncrypterTest, FirstUsePicksTheAlternateTagForAYear) {
  BCEncrypter encrypter;
  auto encrypted = encrypter.encryptData(bytes("secret"));
  ASSERT_TRUE(encrypted.has_value());
  std::string meta;
  platform::Bytes vector, cipher;
  split(*encrypted, &meta, &vector, &cipher);
  EXPECT_EQ(meta, kAlternateMetadata);
  // With no metadata saved yet, the alternate tag is chosen and paired with an expiry 31536000
  // seconds, 365 days, after now.
  EXPECT_EQ(metadata(),
            "kBCEncryptionKeyTagAlternate/" + BCUtility::dateToISO8601(now() + std::chrono::seconds(31536000)));
  auto key = storedKey(BCEncrypter::kKeyTagAlternate);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 44u) << "32 bytes as base64 text";
  // Only the alternate tag gets a key; the original tag stays without one.
  EXPECT_FALSE(storedKey(BCEncrypter::kKeyTag).has_value());
  EXPECT_EQ(encrypter.decryptData(*encrypted), bytes("secret"));
}

TEST_F(EncrypterTest, AfterExpiryTheTagFlipsAndOlderDataStillDecrypts) {
  BCEncrypter encrypter;
  auto first = encrypter.encryptString("first");
  ASSERT_TRUE(first.has_value());
  // After 364 days the 365-day period has not yet ended.
  clock().advance(std::chrono::hours(24 * 364));
  EXPECT_EQ(BCEncrypter::getCurrentKeyTag(), BCEncrypter::kKeyTagAlternate) << "not yet expired";
  // Two more days make 366, past the expiry, so the next encryption switches to the original tag
  // and creates its key.
  clock().advance(std::chrono::hours(24 * 2));
  auto second = encrypter.encryptString("second");
  ASSERT_TRUE(second.has_value());
  // encryptString returns base64 text of the same colon-separated layout, so it is decoded before
  // being split.
  auto data = platform::base64DecodeStrict(*second);
  std::string meta;
  platform::Bytes vector, cipher;
  split(*data, &meta, &vector, &cipher);
  EXPECT_EQ(meta, kOriginalMetadata);
  EXPECT_TRUE(storedKey(BCEncrypter::kKeyTag).has_value());

  BCEncrypter fresh;  // keys come from the store, not from a cache
  EXPECT_EQ(fresh.decryptString(*first), "first");
  EXPECT_EQ(fresh.decryptString(*second), "second");

  // Another 366 days end the original tag's period. The tag flips back to alternate, and the
  // alternate key stored earlier is reused, so the first encrypter can still decrypt.
  clock().advance(std::chrono::hours(24 * 366));
  EXPECT_EQ(BCEncrypter::getCurrentKeyTag(), BCEncrypter::kKeyTagAlternate) << "back to the alternate key";
  auto third = fresh.encryptString("third");
  EXPECT_EQ(encrypter.decryptString(*third), "third") << "the alternate key is reused";
}

TEST_F(EncrypterTest, MetadataWithoutASlashOrWithAnUnknownTagCountsAsExpired) {
  // Metadata with no slash makes the alternate tag current.
  BCUserDefaults::shared().setObject(platform::Value("kBCEncryptionKeyTag"), BCEncrypter::kMetadataKey);
  EXPECT_EQ(BCEncrypter::getCurrentKeyTag(), BCEncrypter::kKeyTagAlternate);
  // An unknown tag with an expiry one day away makes the original tag current.
  BCUserDefaults::shared().setObject(
      platform::Value("someTag/" + BCUtility::dateToISO8601(now() + std::chrono::hours(24))),
      BCEncrypter::kMetadataKey);
  EXPECT_EQ(BCEncrypter::getCurrentKeyTag(), BCEncrypter::kKeyTag);
}

TEST_F(EncrypterTest, TwoEncryptionsOfOneStringDiffer) {
  BCEncrypter encrypter;
  auto a = encrypter.encryptString("same text");
  auto b = encrypter.encryptString("same text");
  ASSERT_TRUE(a && b);
  // A fresh random vector for each encryption makes two encryptions of the same text differ, yet
  // both decrypt.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(encrypter.decryptString(*a), "same text");
  EXPECT_EQ(encrypter.decryptString(*b), "same text");
}

TEST_F(EncrypterTest, OpensslCommandLineDecryptsWhatWeEncrypt) {
  BCEncrypter encrypter;
  // The plain text has colons, a slash and a two-byte UTF-8 character. Matching openssl's stdout
  // exactly shows the standard cipher and padding are used.
  const std::string plain = "token/with:colons and \xC3\xA9 UTF-8";
  auto encrypted = encrypter.encryptData(bytes(plain));
  ASSERT_TRUE(encrypted.has_value());
  std::string meta;
  platform::Bytes vector, cipher;
  split(*encrypted, &meta, &vector, &cipher);
  auto key = platform::base64DecodeStrict(*storedKey(BCEncrypter::kKeyTagAlternate));
  ASSERT_TRUE(key.ok());
  auto cipherFile = folder() / "cipher.bin";
  std::ofstream(cipherFile, std::ios::binary)
      .write(reinterpret_cast<const char*>(cipher.data()), static_cast<std::streamsize>(cipher.size()));
  int status = 0;
  auto output = run("openssl enc -d -aes-256-cbc -K " + platform::hexLower(*key) + " -iv " +
                        platform::hexLower(vector) + " -in '" + cipherFile.string() + "'",
                    &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, plain);
}

TEST_F(EncrypterTest, UntaggedDataDecryptsWithTheOriginalKeyAndAZeroVector) {
  // The older format, made by the openssl command line: bare cipher text, zero vector.
  auto key = platform::Bytes(32, 0);
  // The pattern i*7+1 gives 32 distinct, known key bytes, stored under the original tag.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  ASSERT_TRUE(BCKeychainUtil::storeString(platform::base64Encode(key), BCEncrypter::kKeyTag));
  auto plainFile = folder() / "plain.txt";
  std::ofstream(plainFile, std::ios::binary) << "older: format";
  int status = 0;
  // 32 '0' hex digits make a 16-byte all-zero vector. openssl's output is bare cipher text with no
  // metadata or vector in front.
  auto cipher = run("openssl enc -aes-256-cbc -K " + platform::hexLower(key) + " -iv " + std::string(32, '0') +
                        " -in '" + plainFile.string() + "'",
                    &status);
  ASSERT_EQ(status, 0) << cipher;
  BCEncrypter encrypter;
  // Untagged data decrypts with the original key and the zero vector.
  EXPECT_EQ(encrypter.decryptData(bytes(cipher)), bytes("older: format"));
}

TEST_F(EncrypterTest, DecryptingNeverCreatesAKeyAndUnknownTagsAreNotTags) {
  BCEncrypter encrypter;
  platform::Bytes fake = bytes("madeUpTag/AES/CBC/PKCS7/32:");
  // 32 filler bytes follow the colon, enough for a vector and one cipher block, so any failure
  // comes from the tag, not from the length.
  fake.resize(fake.size() + 32, 0x41);
  EXPECT_FALSE(encrypter.decryptData(fake).has_value());
  platform::Bytes alternate = bytes(kAlternateMetadata + ":");
  alternate.resize(alternate.size() + 32, 0x41);
  EXPECT_FALSE(encrypter.decryptData(alternate).has_value()) << "no alternate key exists yet";
  // A prefix that starts like a real tag but is not the full metadata text is not treated as one.
  platform::Bytes nearlyTagged = bytes("kBCEncryptionKeyTag/AES:");
  nearlyTagged.resize(nearlyTagged.size() + 32, 0x41);
  EXPECT_FALSE(encrypter.decryptData(nearlyTagged).has_value());
  // None of the failed decryptions stored a key under any of these names.
  for (const char* tag : {"madeUpTag", "kBCEncryptionKeyTag", "kBCEncryptionKeyTagAlternate"})
    EXPECT_FALSE(storedKey(tag).has_value()) << tag;

  // Encryption afterwards still uses one of the two real tags and stays readable.
  auto encrypted = encrypter.encryptString("after");
  ASSERT_TRUE(encrypted.has_value());
  BCEncrypter fresh;
  EXPECT_EQ(fresh.decryptString(*encrypted), "after");
}

TEST_F(EncrypterTest, FewerThanSixteenBytesAfterTheTagDecryptToNothing) {
  BCEncrypter encrypter;
  ASSERT_TRUE(encrypter.encryptString("make the key").has_value());
  // With the alternate key in place, 0, 1 and 15 bytes after the colon are all shorter than the
  // 16-byte vector, and each decrypts to nothing.
  for (std::size_t extra : {0u, 1u, 15u}) {
    platform::Bytes data = bytes(kAlternateMetadata + ":");
    data.resize(data.size() + extra, 0x42);
    EXPECT_FALSE(encrypter.decryptData(data).has_value()) << extra;
  }
}

TEST_F(EncrypterTest, AKeyThatCannotBeSavedIsNeverUsed) {
  BCEncrypter encrypter;
  // The store's folder opened to others: the store refuses to write the new key.
  std::filesystem::create_directories(secrets_->folder());
  ::chmod(secrets_->folder().c_str(), 0755);
  EXPECT_FALSE(encrypter.encryptString("lost?").has_value());
  EXPECT_TRUE(logged(BCLogLevelError, "Could not save the new encryption key"));
  ::chmod(secrets_->folder().c_str(), 0700);
  // Restoring the mode does not bring back the lost key; nothing was stored.
  EXPECT_FALSE(storedKey(BCEncrypter::kKeyTagAlternate).has_value());

  auto encrypted = encrypter.encryptString("kept");
  ASSERT_TRUE(encrypted.has_value());
  BCEncrypter nextLaunch;
  // A separate encrypter decrypts "kept", so the key that encrypted it is the one now in the
  // store.
  EXPECT_EQ(nextLaunch.decryptString(*encrypted), "kept") << "the key in use is the stored one";
}

TEST_F(EncrypterTest, AFailingRandomSourceFailsEncryptionAndStoresNothing) {
  // The random source fails for every request, so no key can be made and none is stored.
  BCEncrypter::setRandomSourceForTesting([](std::size_t) -> platform::Result<platform::Bytes> {
    return platform::Error(platform::kCryptoErrorDomain, 1, "no entropy");
  });
  BCEncrypter encrypter;
  EXPECT_FALSE(encrypter.encryptString("x").has_value());
  EXPECT_TRUE(logged(BCLogLevelError, "Error generating encryption key."));
  EXPECT_FALSE(storedKey(BCEncrypter::kKeyTagAlternate).has_value());

  // With a key in place, the vector is what cannot be had.
  BCEncrypter::setRandomSourceForTesting(nullptr);
  ASSERT_TRUE(encrypter.encryptString("key now exists").has_value());
  BCEncrypter::setRandomSourceForTesting(
      [](std::size_t count) -> platform::Result<platform::Bytes> { return platform::Bytes(count / 2, 0); });
  EXPECT_FALSE(encrypter.encryptString("x").has_value());
  EXPECT_TRUE(logged(BCLogLevelError, "Error generating initialization vector."));
}

TEST_F(EncrypterTest, StringsThatAreNotBase64OrNotUtf8) {
  BCEncrypter encrypter;
  EXPECT_FALSE(encrypter.decryptString("not base64!").has_value());
  EXPECT_TRUE(logged(BCLogLevelWarning, "Conversion of encrypted string to NSData failed."));
  // 0xC3 must be followed by a continuation byte, and 0x28 is not one. The data encrypts, but
  // decryptString cannot turn the result into text.
  auto binary = encrypter.encryptData(platform::Bytes{0xC3, 0x28});
  ASSERT_TRUE(binary.has_value());
  EXPECT_FALSE(encrypter.decryptString(platform::base64Encode(*binary)).has_value());
  EXPECT_TRUE(logged(BCLogLevelWarning, "Converting decrypted NSData to NSString failed."));
}

TEST_F(EncrypterTest, KeychainReplacesAnExistingItemAndDeletes) {
  // A second store under the same account replaces the first value. Lookups under another service
  // do not see it.
  EXPECT_TRUE(BCKeychainUtil::storeString("one", "account"));
  EXPECT_TRUE(BCKeychainUtil::storeString("two", "account"));
  EXPECT_EQ(BCKeychainUtil::stringForKey("account"), "two");
  EXPECT_EQ(BCKeychainUtil::stringForKey("account", "other.service"), std::nullopt);
  // deleteStringForKey returns the value it removed, and nullopt once nothing is left.
  EXPECT_EQ(BCKeychainUtil::deleteStringForKey("account"), "two");
  EXPECT_EQ(BCKeychainUtil::deleteStringForKey("account"), std::nullopt);
  EXPECT_TRUE(BCKeychainUtil::storeString("a", "k1"));
  EXPECT_TRUE(BCKeychainUtil::storeString("b", "k2", "other.service"));
  // clear removes only the default service's items; "k2" under "other.service" survives.
  EXPECT_TRUE(BCKeychainUtil::clear());
  EXPECT_EQ(BCKeychainUtil::stringForKey("k1"), std::nullopt);
  EXPECT_EQ(BCKeychainUtil::stringForKey("k2", "other.service"), "b");
}

TEST_F(EncrypterTest, ConcurrentFirstEncryptionsShareOneKey) {
  // Eight threads, each with its own encrypter, race to make the first key. A reader made
  // afterwards decrypts every result, so each key that was used ended up in the store.
  std::vector<std::thread> threads;
  std::vector<std::optional<std::string>> results(8);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      BCEncrypter encrypter;
      results[i] = encrypter.encryptString("text " + std::to_string(i));
    });
  for (auto& thread : threads) thread.join();
  BCEncrypter reader;
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].has_value());
    EXPECT_EQ(reader.decryptString(*results[i]), "text " + std::to_string(i));
  }
}

}  // namespace
}  // namespace records_test
