// The folders kestrix makes for itself are its user's alone (mode 0700) whatever the umask: what it
// leaves in its cache folder (the demo's panel picture) is no one else's to read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/testing/temp_folder.h"

namespace fs = std::filesystem;

namespace {

TEST(ShellOwnFolders, TheDemoMakesItsCacheFolderForItsUserAlone) {
  kx_test::TempFolder temp("kx-shell-own-folders");
  ASSERT_TRUE(temp.created());
  const fs::path home = temp.path() / "home", runtime = temp.path() / "runtime";
  fs::create_directories(home);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  // The usual umask, which leaves new folders readable by everyone.
  const std::string command = "umask 022; env -i 'HOME=" + home.string() + "' 'XDG_RUNTIME_DIR=" + runtime.string() +
                              "' PATH=/usr/bin:/bin timeout -k 5 240 '" KESTRIX_BINARY "' --demo 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  const fs::path folder = home / ".cache" / "kestrix";
  ASSERT_NE(output.find("picture written to " + (folder / "kestrix-panel.png").string()), std::string::npos) << output;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
