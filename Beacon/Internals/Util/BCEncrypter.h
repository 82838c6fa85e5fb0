#pragma once
// AES-256-CBC with PKCS7 padding for the few secrets the telemetry keeps at rest (target tokens
// in the log store, the auth-token history). Two keys, created on first use and kept in the
// secret store under the tags "kBCEncryptionKeyTag" and "kBCEncryptionKeyTagAlternate"; new data
// is encrypted under the current tag, which alternates every 365 days ("BCEncryptionKeyMetadata"
// in the user defaults names it and its expiry). Both keys stay, so older data stays readable.
//
// Encrypted data: the metadata text "<tag>/AES/CBC/PKCS7/32", ":", a fresh 16-byte vector, then
// the cipher text. Older data is the bare cipher text under the original key and a zero vector.
// Strings are the base64 text of that data.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/result.h"
#include "platform/data/value.h"

class BCEncrypter {
 public:
  static constexpr const char* kKeyTag = "kBCEncryptionKeyTag";
  static constexpr const char* kKeyTagAlternate = "kBCEncryptionKeyTagAlternate";
  static constexpr const char* kMetadataKey = "BCEncryptionKeyMetadata";

  enum class Operation { Encrypt = 0, Decrypt = 1 };

  BCEncrypter() = default;
  BCEncrypter(const BCEncrypter&) = delete;
  BCEncrypter& operator=(const BCEncrypter&) = delete;

  // Base64 text of the encrypted UTF-8 bytes; none when encryption failed.
  std::optional<std::string> encryptString(const std::string& string);
  std::optional<platform::Bytes> encryptData(const platform::Bytes& data);
  // None for text that is not strict base64, data that does not decrypt, or a result that is
  // not UTF-8 (each logged).
  std::optional<std::string> decryptString(const std::string& string);
  std::optional<platform::Bytes> decryptData(const platform::Bytes& data);

  // The tag to encrypt with now; rotates (and writes new metadata) when the current one expired.
  static std::string getCurrentKeyTag();
  // Makes the tag current for the next 365 days.
  static void rotateToNewKeyTag(const std::string& tag);
  // The key of one of the two tags: cached, else from the secret store; with `createIfMissing`
  // (encryption only) a new key is made and saved first. None for any other tag, for a missing
  // key that may not be created, and for a key that could not be made or saved.
  std::optional<platform::Bytes> getKeyWithKeyTag(const std::string& tag, bool createIfMissing);

  // One-shot AES-256-CBC with PKCS7 padding; no vector means a zero vector.
  static std::optional<platform::Bytes> performCryptoOperation(
      Operation operation, const platform::Bytes& input, const std::optional<platform::Bytes>& initializationVector,
      const platform::Bytes& key);
  // 32 secure random bytes saved as base64 text under the tag, unless a key is stored under it
  // already (another process made one first): then that key, which is never replaced. None
  // when the bytes, the store or a stored key are unusable.
  static std::optional<platform::Bytes> generateAndSaveKeyWithTag(const std::string& tag);
  // 16 secure random bytes; none when the secure source failed.
  static std::optional<platform::Bytes> generateInitializationVector();
  // "<tag>/AES/CBC/PKCS7/32" as bytes.
  static platform::Bytes getMetadataStringWithKeyTag(const std::string& tag);

  // Replaces the secure random source (tests: a failing source); empty restores the system's.
  using RandomSource = std::function<platform::Result<platform::Bytes>(std::size_t count)>;
  static void setRandomSourceForTesting(RandomSource source);

 private:
  std::optional<platform::Bytes> cachedKey(const std::string& tag) const;
  void cacheKey(const std::string& tag, const platform::Bytes& key);

  mutable std::mutex cacheMutex_;
  std::optional<platform::Bytes> originalKeyData_;
  std::optional<platform::Bytes> alternateKeyData_;
};
