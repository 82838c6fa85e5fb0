#include "Beacon/Internals/Util/BCEncrypter.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "Beacon/Internals/Util/BCKeychainUtil.h"
#include "Beacon/Internals/Util/BCClock.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUserDefaults.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/crypto/aes.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/random.h"
#include "platform/exec/executor.h"
#include "platform/text/utf16.h"

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kVectorSize = 16;
constexpr auto kKeyLifetime = std::chrono::seconds(31536000);  // 365 days

// Reading and rotating the current tag and creating a missing key happen under this one lock, so
// that two threads never create two different keys for one tag.
std::recursive_mutex& encrypterMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

std::mutex& randomMutex() {
  static std::mutex mutex;
  return mutex;
}

BCEncrypter::RandomSource& randomSource() {
  // Never destroyed: the telemetry's threads still use it while static objects go at exit.
  static auto* const source = new BCEncrypter::RandomSource();
  return *source;
}

// Secure random bytes, or the error saying why not. Never made-up content.
platform::Result<platform::Bytes> secureRandom(std::size_t count) {
  BCEncrypter::RandomSource source;
  {
    std::lock_guard<std::mutex> lock(randomMutex());
    source = randomSource();
  }
  auto bytes = source ? source(count) : platform::secureRandomBytes(count);
  if (bytes && bytes->size() != count)
    return platform::Error(platform::kCryptoErrorDomain, 1, "short read from the random source");
  return bytes;
}

bool isKnownTag(const std::string& tag) { return tag == BCEncrypter::kKeyTag || tag == BCEncrypter::kKeyTagAlternate; }

}  // namespace

void BCEncrypter::setRandomSourceForTesting(RandomSource source) {
  std::lock_guard<std::mutex> lock(randomMutex());
  randomSource() = std::move(source);
}

// ---- tags ----

std::string BCEncrypter::getCurrentKeyTag() {
  std::lock_guard<std::recursive_mutex> lock(encrypterMutex());
  auto metadata = BCUserDefaults::shared().objectForKey(kMetadataKey);
  const std::string* text = metadata ? metadata->asString() : nullptr;
  if (text == nullptr) {
    // The first key ever used is the alternate one.
    rotateToNewKeyTag(kKeyTagAlternate);
    return kKeyTagAlternate;
  }
  auto slash = text->find('/');
  std::string tag = text->substr(0, slash);
  std::optional<BCDate> expiry;
  if (slash != std::string::npos) expiry = BCUtility::dateFromISO8601(text->substr(slash + 1));
  // An unknown tag has no key that could ever be made for it; it counts as expired.
  if (expiry && *expiry >= BCNow() && isKnownTag(tag)) return tag;
  std::string next = tag == kKeyTag ? kKeyTagAlternate : kKeyTag;
  rotateToNewKeyTag(next);
  return next;
}

void BCEncrypter::rotateToNewKeyTag(const std::string& tag) {
  std::lock_guard<std::recursive_mutex> lock(encrypterMutex());
  auto expiry = BCNow() + kKeyLifetime;
  BCUserDefaults::shared().setObject(platform::Value(tag + "/" + BCUtility::dateToISO8601(expiry)), kMetadataKey);
}

platform::Bytes BCEncrypter::getMetadataStringWithKeyTag(const std::string& tag) {
  std::string text = tag + "/AES/CBC/PKCS7/" + std::to_string(kKeySize);
  return platform::Bytes(text.begin(), text.end());
}

// ---- keys ----

std::optional<platform::Bytes> BCEncrypter::cachedKey(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  return tag == kKeyTag ? originalKeyData_ : alternateKeyData_;
}

void BCEncrypter::cacheKey(const std::string& tag, const platform::Bytes& key) {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  (tag == kKeyTag ? originalKeyData_ : alternateKeyData_) = key;
}

namespace {

enum class StoredKey { Missing, Found, Corrupt };

StoredKey decodeStoredKey(const std::string& tag, const std::string& text, platform::Bytes* key) {
  auto bytes = platform::base64DecodeStrict(text);
  if (!bytes || bytes->size() != kKeySize) {
    BCLogError(kBCLogTag, "The stored encryption key \"" + tag + "\" is unreadable.");
    return StoredKey::Corrupt;
  }
  *key = std::move(*bytes);
  return StoredKey::Found;
}

StoredKey readStoredKey(const std::string& tag, platform::Bytes* key) {
  auto text = BCKeychainUtil::stringForKey(tag);
  if (!text) return StoredKey::Missing;
  return decodeStoredKey(tag, *text, key);
}

}  // namespace

std::optional<platform::Bytes> BCEncrypter::getKeyWithKeyTag(const std::string& tag, bool createIfMissing) {
  if (!isKnownTag(tag)) return std::nullopt;
  if (auto key = cachedKey(tag)) return key;

  platform::Bytes key;
  switch (readStoredKey(tag, &key)) {
    case StoredKey::Found: cacheKey(tag, key); return key;
    case StoredKey::Corrupt: return std::nullopt;  // never replaced: data under the old key may still be recovered
    case StoredKey::Missing: break;
  }
  if (!createIfMissing) return std::nullopt;

  std::lock_guard<std::recursive_mutex> lock(encrypterMutex());
  switch (readStoredKey(tag, &key)) {  // another thread may have made it meanwhile
    case StoredKey::Found: cacheKey(tag, key); return key;
    case StoredKey::Corrupt: return std::nullopt;
    case StoredKey::Missing: break;
  }
  auto created = generateAndSaveKeyWithTag(tag);
  if (!created) return std::nullopt;
  cacheKey(tag, *created);
  return created;
}

std::optional<platform::Bytes> BCEncrypter::generateAndSaveKeyWithTag(const std::string& tag) {
  auto key = secureRandom(kKeySize);
  if (!key) {
    BCLogError(kBCLogTag, "Error generating encryption key. Error code: -1 (" + key.errorMessage() + ")");
    return std::nullopt;
  }
  // A key that is not saved would be lost at the next launch with everything it encrypted. It
  // is added only if absent: another process may have stored its key for the tag since this one
  // looked, and may already have encrypted with it, so that key wins and this one is dropped.
  const std::string text = platform::base64Encode(*key);
  auto stored = BCKeychainUtil::storeStringIfAbsent(text, tag);
  if (!stored) {
    BCLogError(kBCLogTag, "Could not save the new encryption key \"" + tag + "\"; nothing is encrypted.");
    return std::nullopt;
  }
  if (*stored == text) return std::move(key).value();
  platform::Bytes theirs;
  if (decodeStoredKey(tag, *stored, &theirs) != StoredKey::Found) return std::nullopt;
  return theirs;
}

std::optional<platform::Bytes> BCEncrypter::generateInitializationVector() {
  auto vector = secureRandom(kVectorSize);
  if (!vector) {
    BCLogError(kBCLogTag, "Error generating initialization vector. Error code: -1 (" + vector.errorMessage() + ")");
    return std::nullopt;
  }
  return std::move(vector).value();
}

// ---- cipher ----

std::optional<platform::Bytes> BCEncrypter::performCryptoOperation(
    Operation operation, const platform::Bytes& input, const std::optional<platform::Bytes>& initializationVector,
    const platform::Bytes& key) {
  const platform::Bytes vector = initializationVector.value_or(platform::Bytes(kVectorSize, 0));
  // A key or vector of the wrong size cannot be handed to the cipher; it is a failed operation
  // here (a stored key of the wrong size is refused before it gets this far).
  if (key.size() != platform::Aes256Cbc::kKeySize || vector.size() != platform::Aes256Cbc::kBlockSize) {
    BCLogError(kBCLogTag, "Error performing encryption or decryption.");
    return std::nullopt;
  }
  auto output = operation == Operation::Encrypt ? platform::Aes256Cbc::encrypt(key, vector, input)
                                                : platform::Aes256Cbc::decrypt(key, vector, input);
  if (!output) {
    BCLogError(kBCLogTag, "Error performing encryption or decryption.");
    return std::nullopt;
  }
  return std::move(output).value();
}

std::optional<platform::Bytes> BCEncrypter::encryptData(const platform::Bytes& data) {
  std::string tag = getCurrentKeyTag();
  auto key = getKeyWithKeyTag(tag, /*createIfMissing=*/true);
  if (!key) return std::nullopt;
  auto vector = generateInitializationVector();
  if (!vector) return std::nullopt;
  auto cipher = performCryptoOperation(Operation::Encrypt, data, vector, *key);
  if (!cipher) return std::nullopt;
  platform::Bytes out = getMetadataStringWithKeyTag(tag);
  out.push_back(':');
  out.insert(out.end(), vector->begin(), vector->end());
  out.insert(out.end(), cipher->begin(), cipher->end());
  return out;
}

std::optional<platform::Bytes> BCEncrypter::decryptData(const platform::Bytes& data) {
  // Data is in the tagged form only when everything before the first ":" is exactly one of the
  // two metadata texts; anything else is the older, untagged form.
  auto colon = std::find(data.begin(), data.end(), static_cast<std::uint8_t>(':'));
  if (colon != data.end()) {
    platform::Bytes prefix(data.begin(), colon);
    for (const char* tag : {kKeyTag, kKeyTagAlternate}) {
      if (prefix != getMetadataStringWithKeyTag(tag)) continue;
      auto rest = static_cast<std::size_t>(data.end() - colon - 1);
      if (rest < kVectorSize) return std::nullopt;
      auto key = getKeyWithKeyTag(tag, /*createIfMissing=*/false);
      if (!key) return std::nullopt;
      platform::Bytes vector(colon + 1, colon + 1 + kVectorSize);
      platform::Bytes cipher(colon + 1 + kVectorSize, data.end());
      return performCryptoOperation(Operation::Decrypt, cipher, vector, *key);
    }
  }
  auto key = getKeyWithKeyTag(kKeyTag, /*createIfMissing=*/false);
  if (!key) return std::nullopt;
  return performCryptoOperation(Operation::Decrypt, data, std::nullopt, *key);
}

std::optional<std::string> BCEncrypter::encryptString(const std::string& string) {
  auto encrypted = encryptData(platform::Bytes(string.begin(), string.end()));
  if (!encrypted) return std::nullopt;
  return platform::base64Encode(*encrypted);
}

std::optional<std::string> BCEncrypter::decryptString(const std::string& string) {
  auto data = platform::base64DecodeStrict(string);
  if (!data) {
    BCLogWarning(kBCLogTag, "Conversion of encrypted string to NSData failed.");
    return std::nullopt;
  }
  auto plain = decryptData(*data);
  if (!plain) return std::nullopt;
  std::string text(plain->begin(), plain->end());
  if (!platform::isValidUtf8(text)) {
    BCLogWarning(kBCLogTag, "Converting decrypted NSData to NSString failed.");
    return std::nullopt;
  }
  return text;
}
