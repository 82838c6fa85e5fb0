// Two processes encrypting for the first time on one secret store: both find no key and both make
// one, but only one key may ever be stored and used, or whatever the loser encrypted is lost for
// good. Real processes: this test program starts two copies of itself (posix_spawn, so no thread
// of this process is copied), each running this same test in the encrypting role, released at
// the same instant; then this process decrypts everything both of them wrote.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "records_test_support.h"

extern char** environ;

namespace records_test {
namespace {

constexpr const char* kTestName = "EncrypterKeyRace.TwoProcessesEncryptingFirstShareOneKey";
constexpr const char* kFolderVariable = "KX_KEY_RACE_FOLDER";  // set in the encrypting copies
constexpr const char* kOutputVariable = "KX_KEY_RACE_OUTPUT";
constexpr int kGoFd = 3;     // the copies wait on it until this process closes the other end
constexpr int kStrings = 3;  // encrypted by each copy
constexpr int kRounds = 12;  // with the old remove-then-add, about half the rounds lost data

class EncrypterKeyRace : public TelemetryFixture {};

// The encrypting role: wait for the start, encrypt a few strings, write them out one a line.
void encryptAsACopy(const char* folder, const char* output) {
  BCKeychainUtil::setSecretStore(std::make_shared<platform::SecretStore>(folder));
  char go;
  ASSERT_EQ(::read(kGoFd, &go, 1), 0) << "the start signal is the other end closing";
  BCEncrypter encrypter;
  std::ofstream out(output);
  for (int i = 0; i < kStrings; ++i) {
    auto encrypted = encrypter.encryptString(std::string(output) + " #" + std::to_string(i));
    ASSERT_TRUE(encrypted.has_value());
    out << *encrypted << '\n';
  }
}

// Waits for the copy, killing it when it runs past the deadline; its exit status, or -1.
int waitWithDeadline(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "an encrypting copy did not finish in time";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

pid_t spawnCopy(const std::filesystem::path& folder, const std::filesystem::path& output, int goFd,
                const std::filesystem::path& log) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.push_back(std::string(kFolderVariable) + "=" + folder.string());
  environment.push_back(std::string(kOutputVariable) + "=" + output.string());
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string program = "/proc/self/exe";
  std::string filter = std::string("--gtest_filter=") + kTestName;
  char* argv[] = {program.data(), filter.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, goFd, kGoFd);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(EncrypterKeyRace, TwoProcessesEncryptingFirstShareOneKey) {
  if (const char* folder = std::getenv(kFolderVariable)) {
    encryptAsACopy(folder, std::getenv(kOutputVariable));
    return;
  }
  int lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto dir = folder_.path() / ("round" + std::to_string(round));
    std::filesystem::create_directories(dir);
    const auto store = dir / "secrets";
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const std::filesystem::path outputs[] = {dir / "a.txt", dir / "b.txt"};
    pid_t copies[2];
    for (int i = 0; i < 2; ++i) {
      copies[i] = spawnCopy(store, outputs[i], go[0], dir / ("log" + std::to_string(i)));
      ASSERT_GT(copies[i], 0);
    }
    ::close(go[0]);
    ::close(go[1]);  // both copies start now
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(waitWithDeadline(copies[i], deadline), 0) << "copy " << i << " failed; its output:\n"
                                                          << readAll(dir / ("log" + std::to_string(i)));
    }

    // Everything either copy encrypted decrypts, with the one key that is stored.
    BCKeychainUtil::setSecretStore(std::make_shared<platform::SecretStore>(store));
    BCEncrypter later;
    for (const auto& output : outputs) {
      auto written = lines(output);
      ASSERT_EQ(written.size(), static_cast<std::size_t>(kStrings));
      for (int i = 0; i < kStrings; ++i) {
        auto plain = later.decryptString(written[i]);
        if (plain != output.string() + " #" + std::to_string(i)) ++lost;
      }
    }
  }
  EXPECT_EQ(lost, 0) << lost << " of " << kRounds * 2 * kStrings << " strings can never be decrypted";
}

}  // namespace
}  // namespace records_test
