// The encrypter on 1 KiB strings (tag, fresh vector, AES-256-CBC, base64) against the bare cipher
// through raw OpenSSL EVP calls on the same input.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <filesystem>

#include "Beacon/Internals/Util/BCEncrypter.h"
#include "Beacon/Internals/Util/BCKeychainUtil.h"
#include "platform/settings/settings.h"
#include "platform/testing/temp_folder.h"

namespace {

// Settings and secrets in a private folder, so the benchmark never touches the user's.
struct PrivateStores {
  PrivateStores() {
    platform::Settings::setStandard(std::make_shared<platform::Settings>(folder / "settings"));
    BCKeychainUtil::setSecretStore(std::make_shared<platform::SecretStore>(folder / "secrets"));
  }
  ~PrivateStores() {
    BCKeychainUtil::setSecretStore(nullptr);
    platform::Settings::setStandard(nullptr);
  }
  kx_test::TempFolder temp{"kx-bench"};
  std::filesystem::path folder = temp.path();
};

const std::string kInput(1024, 'k');

void BM_EncrypterEncryptString1KiB(benchmark::State& state) {
  PrivateStores stores;
  BCEncrypter encrypter;
  encrypter.encryptString("warm up: makes the key");
  for (auto _ : state) benchmark::DoNotOptimize(encrypter.encryptString(kInput));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInput.size()));
}
BENCHMARK(BM_EncrypterEncryptString1KiB);

void BM_EncrypterDecryptString1KiB(benchmark::State& state) {
  PrivateStores stores;
  BCEncrypter encrypter;
  auto encrypted = *encrypter.encryptString(kInput);
  for (auto _ : state) benchmark::DoNotOptimize(encrypter.decryptString(encrypted));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInput.size()));
}
BENCHMARK(BM_EncrypterDecryptString1KiB);

void BM_RawEvpEncrypt1KiB(benchmark::State& state) {
  unsigned char key[32], iv[16];
  RAND_bytes(key, sizeof key);
  std::vector<unsigned char> out(kInput.size() + 16);
  for (auto _ : state) {
    RAND_bytes(iv, sizeof iv);  // a fresh vector each time, as the encrypter makes
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int length = 0, final = 0;
    EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_EncryptUpdate(context, out.data(), &length, reinterpret_cast<const unsigned char*>(kInput.data()),
                      static_cast<int>(kInput.size()));
    EVP_EncryptFinal_ex(context, out.data() + length, &final);
    EVP_CIPHER_CTX_free(context);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInput.size()));
}
BENCHMARK(BM_RawEvpEncrypt1KiB);

}  // namespace
