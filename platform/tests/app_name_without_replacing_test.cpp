// Naming without replacing on every file system: as a local one (rename without replacing), as NFS,
// CIFS or FUSE (that rename answers EINVAL; a hard link is made instead), and as one that refuses
// hard links too (the entry is made anew). The answers of those file systems come from the
// definitions of renameat2() and link() below, which the program's own calls reach before the C
// library's; the files and folders are real.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/app/file_io.h"
#include "platform/app/folder_claim.h"
#include "platform/app/move_aside.h"
#include "platform/app/name_without_replacing.h"
#include "platform/testing/temp_folder.h"

namespace {
// What renameat2() with RENAME_NOREPLACE and link() answer now (0: what the file system does).
std::atomic<int> renameAnswer{0}, linkAnswer{0};
}  // namespace

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) noexcept {
  if ((flags & RENAME_NOREPLACE) != 0 && renameAnswer != 0) {
    errno = renameAnswer;
    return -1;
  }
  static const auto next =
      reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned int)>(dlsym(RTLD_NEXT, "renameat2"));
  return next(fromFolder, from, toFolder, to, flags);
}

extern "C" int link(const char* from, const char* to) noexcept {
  if (linkAnswer != 0) {
    errno = linkAnswer;
    return -1;
  }
  static const auto next = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "link"));
  return next(from, to);
}

namespace {

namespace fs = std::filesystem;

struct FileSystem {
  const char* name;
  int rename;     // what a rename without replacing answers
  int link;       // what a hard link answers
  bool madeAnew;  // whether a file is made anew there
};

const FileSystem kFileSystems[] = {
    {"local", 0, 0, false},
    {"NFS, CIFS, FUSE (EINVAL)", EINVAL, 0, false},
    {"no renameat2 at all (ENOSYS)", ENOSYS, 0, false},
    {"no hard links either (EPERM)", EINVAL, EPERM, true},
    {"no hard links either (EOPNOTSUPP)", EOPNOTSUPP, EOPNOTSUPP, true},
};

// The file system's answers for one scope.
class Answering {
 public:
  explicit Answering(const FileSystem& fs) {
    renameAnswer = fs.rename;
    linkAnswer = fs.link;
  }
  ~Answering() {
    renameAnswer = 0;
    linkAnswer = 0;
  }
};

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether another open file description can take the entry's lock now.
bool lockable(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return locked;
}

class NameWithoutReplacing : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp.created()); }
  kx_test::TempFolder temp{"kx-name"};
};

// A file, a folder with a file and a folder in it, a symbolic link and a FIFO each take the new
// name whole, keep their kind and mode, and leave the old name; a made-anew file or folder is
// held by the answer until it goes.
TEST_F(NameWithoutReplacing, EachKindOfEntryMovesWholeOnEveryFileSystem) {
  for (const FileSystem& each : kFileSystems) {
    SCOPED_TRACE(each.name);
    const fs::path root = temp.path() / std::to_string(each.rename * 1000 + each.link);
    fs::create_directories(root / "folder" / "inner");
    std::ofstream(root / "file", std::ios::binary) << std::string(200000, 'r');
    fs::permissions(root / "file", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::ofstream(root / "folder" / "inner" / "deep") << "deep";
    fs::create_symlink("elsewhere", root / "link");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

    Answering answering(each);
    for (const char* name : {"file", "folder", "link", "fifo"}) {
      const auto named = platform::nameWithoutReplacing(root / name, root / (std::string(name) + "-new"));
      ASSERT_TRUE(named) << name << ": " << named.errorMessage();
      // A folder is made anew wherever it cannot be renamed so: it has no hard links.
      const bool held = std::string(name) == "folder" ? each.rename != 0 : each.madeAnew && std::string(name) == "file";
      EXPECT_EQ(named->valid(), held) << name;
      if (std::string(name) == "file" || std::string(name) == "folder") {
        EXPECT_EQ(lockable(root / (std::string(name) + "-new")), !held) << name << " is held by the answer";
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(root / name))) << name;
    }
    EXPECT_EQ(contents(root / "file-new"), std::string(200000, 'r'));
    EXPECT_EQ(fs::status(root / "file-new").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(contents(root / "folder-new" / "inner" / "deep"), "deep");
    EXPECT_TRUE(fs::is_symlink(root / "link-new"));
    EXPECT_EQ(fs::read_symlink(root / "link-new"), "elsewhere");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(root / "fifo-new")));
  }
}

// A name where something stands, whatever it is, fails with EEXIST and changes nothing on either
// side; so does a folder moved into itself (EINVAL).
TEST_F(NameWithoutReplacing, ATakenNameIsNeverReplaced) {
  for (const FileSystem& each : kFileSystems) {
    SCOPED_TRACE(each.name);
    const fs::path root = temp.path() / std::to_string(each.rename * 1000 + each.link);
    fs::create_directories(root / "folder");
    fs::create_directories(root / "taken-folder");
    std::ofstream(root / "file") << "mine";
    std::ofstream(root / "taken-file") << "theirs";
    std::ofstream(root / "folder" / "inside") << "inside";
    Answering answering(each);
    for (const char* from : {"file", "folder"})
      for (const char* to : {"taken-file", "taken-folder"}) {
        const auto named = platform::nameWithoutReplacing(root / from, root / to);
        ASSERT_FALSE(named) << from << " over " << to;
        EXPECT_EQ(named.error().code, EEXIST) << from << " over " << to << ": " << named.errorMessage();
      }
    const auto intoItself = platform::nameWithoutReplacing(root / "folder", root / "folder" / "sub");
    ASSERT_FALSE(intoItself) << "a folder moved into itself";
    EXPECT_EQ(intoItself.error().code, EINVAL);
    EXPECT_EQ(contents(root / "file"), "mine");
    EXPECT_EQ(contents(root / "taken-file"), "theirs");
    EXPECT_EQ(contents(root / "folder" / "inside"), "inside");
    EXPECT_TRUE(fs::is_empty(root / "taken-folder"));
  }
}

// The three users of the helper on each file system: a new file written under the first free
// name and held, a damaged file kept aside, and a folder made already claimed.
TEST_F(NameWithoutReplacing, NewFilesFilesMovedAsideAndClaimedFoldersWorkOnEveryFileSystem) {
  const std::vector<std::uint8_t> bytes = {'n', 'e', 'w'};
  const auto nameFor = [](int n) { return "report-" + std::to_string(n); };
  for (const FileSystem& each : kFileSystems) {
    SCOPED_TRACE(each.name);
    const fs::path root = temp.path() / std::to_string(each.rename * 1000 + each.link);
    fs::create_directories(root);
    std::ofstream(root / "report-0") << "first";
    Answering answering(each);

    auto made = platform::writeNewFile(root, bytes, nameFor, 3);
    ASSERT_TRUE(made) << made.errorMessage();
    EXPECT_EQ(made->path, root / "report-1");
    EXPECT_EQ(contents(made->path), "new");
    EXPECT_EQ(contents(root / "report-0"), "first");
    EXPECT_FALSE(lockable(made->path)) << "held by the writer";
    made->held.reset();
    EXPECT_TRUE(lockable(made->path));

    const auto aside = platform::moveAside(root / "report-0");
    ASSERT_TRUE(aside) << aside.errorMessage();
    EXPECT_EQ(contents(*aside), "first");
    EXPECT_FALSE(fs::exists(root / "report-0"));

    auto claimed = platform::FolderClaim::createClaimed(root / "buffer");
    ASSERT_TRUE(claimed) << claimed.errorMessage();
    EXPECT_TRUE(fs::is_directory(root / "buffer"));
    EXPECT_FALSE(fs::exists(root / ".buffer")) << "the hidden name goes";
    EXPECT_FALSE(platform::FolderClaim::tryClaim(root / "buffer")) << "claimed by the maker";
    EXPECT_FALSE(platform::FolderClaim::createClaimed(root / "buffer")) << "never made twice";
  }
}

}  // namespace
