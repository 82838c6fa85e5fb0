// `cmake --install` of this build: the program, a desktop entry that the desktop's own checker
// accepts and names the program and its icon, and the icon in the hicolor theme.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/testing/outside_tool.h"
#include "platform/testing/temp_folder.h"
#include "shell/tests/shell_test_files.h"

namespace fs = std::filesystem;

TEST(ShellInstall, PutsTheProgramItsDesktopEntryAndIconUnderThePrefix) {
  KX_REQUIRE_OUTSIDE_TOOL("desktop-file-validate");
  kx_test::TempFolder temp("kx-install");
  ASSERT_TRUE(temp.created());
  const fs::path prefix = temp.path() / "prefix";
  const std::string install = std::string("'") + KESTRIX_CMAKE + "' --install '" + KESTRIX_BUILD_DIR + "' --prefix '" +
                              prefix.string() + "' > '" + (temp.path() / "install.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << shell_test::slurp(temp.path() / "install.log");

  const fs::path program = prefix / "bin" / "kestrix";
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(std::system(("'" + program.string() + "' --help > /dev/null").c_str()), 0);

  const fs::path entry = prefix / "share" / "applications" / "kestrix.desktop";
  const std::string validate =
      "desktop-file-validate '" + entry.string() + "' > '" + (temp.path() / "validate.log").string() + "' 2>&1";
  EXPECT_EQ(std::system(validate.c_str()), 0) << shell_test::slurp(temp.path() / "validate.log");
  const std::string text = shell_test::slurp(entry);
  EXPECT_NE(text.find("\nExec=kestrix\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=kestrix\n"), std::string::npos) << text;
  // The class its windows carry, so docks group them under this entry.
  EXPECT_NE(text.find("\nStartupWMClass=Kestrix\n"), std::string::npos) << text;
  const fs::path icon = prefix / "share" / "icons" / "hicolor" / "scalable" / "apps" / "kestrix.svg";
  ASSERT_TRUE(fs::is_regular_file(icon));
  EXPECT_NE(shell_test::slurp(icon).find("<svg"), std::string::npos);
}
