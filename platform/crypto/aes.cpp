/*
 * Encrypts and decrypts with AES-256-CBC through OpenSSL's EVP interface. Each call works on a
 * fresh cipher context, which its unique_ptr frees on every return. Key or vector sizes that are
 * wrong throw; cipher failures and unusable input come back as Result errors in the crypto domain.
 */
#include "platform/crypto/aes.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <stdexcept>

#include "platform/crypto/crypto_library.h"

namespace platform {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Throws instead of returning an error because a wrong size is the caller's mistake, not a
// property of the data.
void checkSizes(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) {
  if (key.size() != Aes256Cbc::kKeySize) {
    throw std::invalid_argument("AES-256 needs a 32-byte key, got " + std::to_string(key.size()));
  }
  if (iv.size() != Aes256Cbc::kBlockSize) {
    throw std::invalid_argument("AES-CBC needs a 16-byte initialisation vector, got " + std::to_string(iv.size()));
  }
}

CipherContext newContext() {
  ensureCryptoLibrary();
  return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

Error cipherError(std::string what) { return Error(kCryptoErrorDomain, 1, std::move(what)); }

}  // namespace

Result<std::vector<std::uint8_t>> Aes256Cbc::encrypt(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> iv,
                                                     std::span<const std::uint8_t> plaintext) {
  checkSizes(key, iv);
  // EVP takes an int length and padding adds up to one block, so this limit keeps both the input
  // and the output within INT_MAX.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX - kBlockSize))
    return cipherError("AES-256-CBC encryption failed: the plaintext is too large (" +
                       std::to_string(plaintext.size()) + " bytes)");
  CipherContext ctx = newContext();
  if (!ctx) return cipherError("AES-256-CBC encryption failed: no cipher context");
  // PKCS#7 padding adds 1 to 16 bytes: a 16-byte plaintext encrypts to 32 bytes, a 5-byte one to
  // 16.
  std::vector<std::uint8_t> out(plaintext.size() + kBlockSize);
  int written = 0;
  int finalWritten = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &finalWritten) != 1) {
    return cipherError("AES-256-CBC encryption failed");
  }
  // Trims the spare room down to what EVP wrote; a 5-byte plaintext gets 0 bytes from the update
  // and 16 from the final call.
  out.resize(static_cast<std::size_t>(written + finalWritten));
  return out;
}

Result<std::vector<std::uint8_t>> Aes256Cbc::decrypt(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> iv,
                                                     std::span<const std::uint8_t> ciphertext) {
  checkSizes(key, iv);
  if (ciphertext.empty() || ciphertext.size() % kBlockSize != 0 ||
      ciphertext.size() > static_cast<std::size_t>(INT_MAX - kBlockSize)) {
    return cipherError("AES-256-CBC cannot decrypt " + std::to_string(ciphertext.size()) +
                       " bytes: not a whole number of 16-byte blocks");
  }
  CipherContext ctx = newContext();
  if (!ctx) return cipherError("AES-256-CBC decryption failed: no cipher context");
  // Leaves room for one block beyond the input, which EVP's decrypt calls may need.
  std::vector<std::uint8_t> out(ciphertext.size() + kBlockSize);
  int written = 0;
  int finalWritten = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &written, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) {
    return cipherError("AES-256-CBC decryption failed");
  }
  // Only the final call checks the padding, so its failure gets its own message.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &finalWritten) != 1) {
    return cipherError("AES-256-CBC decryption failed: bad padding (wrong key or damaged data)");
  }
  out.resize(static_cast<std::size_t>(written + finalWritten));
  return out;
}

}  // namespace platform
