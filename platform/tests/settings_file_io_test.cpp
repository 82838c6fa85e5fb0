// The atomic-write helper under a writer that dies mid-write and one still at work, and reads that
// never block and read nothing but regular files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "platform/app/file_io.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/time_limit.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Dies of SIGXFSZ partway through an atomic write: the file-size limit stops the temporary short.
const kx_test::ChildRole dieMidWrite("die-mid-write", [](const std::vector<std::string>& args) {
  rlimit noCore{0, 0}, small{4096, 4096};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::vector<std::uint8_t> bytes(1 << 20, 'k');
  (void)platform::writeFile(args.at(0), bytes, true);
  return 0;  // not reached
});

// A writer at work: holds the lock on a temporary of the file, as writeFile does until its rename.
const kx_test::ChildRole holdTemporary("hold-temporary", [](const std::vector<std::string>& args) {
  int fd = ::open(args.at(0).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, "partial", 7) != 7) return 1;
  std::ofstream(args.at(1)) << "locked";
  ::pause();
  return 0;
});

class AtomicWrite : public ::testing::Test {
 protected:
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(temp.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> temporariesOf(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& n : names())
      if (n.rfind(name + ".tmp-", 0) == 0) out.push_back(n);
    return out;
  }
  static std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  kx_test::TempFolder temp{"kx-atomic-write"};
  const std::vector<std::uint8_t> bytes{'n', 'e', 'w'};
};

TEST_F(AtomicWrite, NextWriterRemovesTheTemporaryOfAWriterThatDied) {
  const fs::path file = temp.path() / "keychain.json";
  const int status = kx_test::waitChild(kx_test::spawnChild("die-mid-write", {file}), 30s);
  ASSERT_EQ(status, 128 + SIGXFSZ);
  ASSERT_EQ(temporariesOf("keychain.json").size(), 1u);  // what a kill mid-write leaves
  ASSERT_TRUE(platform::writeFile(file, bytes, true));
  EXPECT_EQ(names(), std::vector<std::string>{"keychain.json"});
  EXPECT_EQ(contents(file), "new");
}

TEST_F(AtomicWrite, KeepsTheTemporaryOfAWriterAtWorkAndWhatIsNotItsOwn) {
  const fs::path file = temp.path() / "settings";
  const fs::path held = temp.path() / "settings.tmp-Ab12Cd";
  const fs::path ready = temp.path() / "ready";
  const pid_t writer = kx_test::spawnChild("hold-temporary", {held, ready});
  ASSERT_GT(writer, 0);
  for (int i = 0; i < 5000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(fs::exists(ready));
  fs::remove(ready);
  // Names like a temporary but not one of this file's: other files', wrong length, a folder.
  std::ofstream(temp.path() / "other.tmp-ABCDEF") << "x";
  std::ofstream(temp.path() / "settings.tmp-toolong1") << "x";
  fs::create_directory(temp.path() / "settings.tmp-Folder");
  std::ofstream(temp.path() / "settings.tmp-Dead01") << "left by a writer that died";

  ASSERT_TRUE(platform::writeFile(file, bytes, true));
  EXPECT_EQ(names(), (std::vector<std::string>{"other.tmp-ABCDEF", "settings", "settings.tmp-Ab12Cd",
                                               "settings.tmp-Folder", "settings.tmp-toolong1"}));
  EXPECT_EQ(contents(held), "partial");

  ::kill(writer, SIGKILL);
  EXPECT_EQ(kx_test::waitChild(writer, 30s), 128 + SIGKILL);
  EXPECT_EQ(platform::removeStaleTemporaries(file), 1);
  EXPECT_FALSE(fs::exists(held));
}

// A new file takes the first name where nothing stands, leaves what stands at the others (a file,
// a link, a FIFO) as it was, and is held locked; with every name taken it fails and leaves nothing.
TEST_F(AtomicWrite, ANewFileNeverReplacesAnythingAndIsHeldLocked) {
  const auto nameFor = [](int n) { return n == 0 ? std::string("819016465") : "819016465-" + std::to_string(n); };
  std::ofstream(temp.path() / "819016465") << "first report";
  fs::create_symlink("819016465", temp.path() / "819016465-1");
  ASSERT_EQ(::mkfifo((temp.path() / "819016465-2").c_str(), 0600), 0);

  auto made = platform::writeNewFile(temp.path(), bytes, nameFor, 4);
  ASSERT_TRUE(made) << made.errorMessage();
  EXPECT_EQ(made->path, temp.path() / "819016465-3");
  EXPECT_EQ(contents(made->path), "new");
  EXPECT_EQ(contents(temp.path() / "819016465"), "first report");
  EXPECT_TRUE(fs::is_symlink(temp.path() / "819016465-1"));
  EXPECT_TRUE(fs::is_fifo(temp.path() / "819016465-2"));
  EXPECT_EQ(fs::status(made->path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const int other = ::open(made->path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "held by the writer";
  made->held.reset();
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "let go with its descriptor";
  ::close(other);

  auto full = platform::writeNewFile(temp.path(), bytes, nameFor, 4);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, EEXIST);
  EXPECT_TRUE(temporariesOf("819016465").empty());
  EXPECT_EQ(names().size(), 4u);
}

TEST_F(AtomicWrite, ReadsRefuseWhatIsNotARegularFileWithoutBlocking) {
  const fs::path dir = temp.path();
  std::ofstream(dir / "regular") << "0123456789";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "regular", dir / "link");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (dir / "socket").string();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  using P = platform::FileReadProblem;
  const struct {
    const char* name;
    std::size_t limit;
    P problem;
    int code;  // the error's code in the file error domain
    const char* says;
  } cases[] = {
      {"regular", 100, P::None, 0, ""},
      {"regular", 9, P::TooLarge, EFBIG, "larger than the 9 bytes allowed"},
      {"fifo", 100, P::NotRegular, ENXIO, "is a FIFO, not a regular file"},
      {"folder", 100, P::NotRegular, EISDIR, "is a folder, not a regular file"},
      {"socket", 100, P::NotRegular, ENXIO, "is a socket, not a regular file"},
      {"link", 100, P::SymbolicLink, ELOOP, "is a symbolic link"},
      {"absent", 100, P::Missing, ENOENT, "no such file"},
  };
  kx_test::withinTimeLimit("reading special files", 30s, [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto read = platform::readRegularFile(dir / c.name, c.limit);
      ASSERT_EQ(read.ok(), c.problem == P::None) << read.errorMessage();
      if (read.ok()) continue;
      EXPECT_EQ(platform::readProblem(read.error()), c.problem);
      EXPECT_TRUE(read.failedWith(platform::kFileErrorDomain, c.code)) << read.error().code;
      EXPECT_NE(read.errorMessage().find(c.says), std::string::npos) << read.errorMessage();
      EXPECT_NE(read.errorMessage().find((dir / c.name).string()), std::string::npos) << read.errorMessage();
    }
    // A file a person names may be reached through a link; it is still only a regular file.
    EXPECT_EQ(platform::readRegularFile(dir / "link", 100, platform::FinalLink::Followed),
              (std::vector<std::uint8_t>{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
    auto throughLink = platform::readRegularFile(dir / "link-to-fifo", 100, platform::FinalLink::Followed);
    ASSERT_FALSE(throughLink);
    EXPECT_EQ(platform::readProblem(throughLink.error()), P::NotRegular);
    // The plain reader follows links but no longer waits on a FIFO either.
    auto fifo = platform::readFile(dir / "fifo");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(platform::readProblem(fifo.error()), P::NotRegular);
    EXPECT_NE(fifo.errorMessage().find("not a regular file"), std::string::npos) << fifo.errorMessage();
    EXPECT_EQ(platform::readFile(dir / "link"),
              (std::vector<std::uint8_t>{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    // Errors from elsewhere carry no reading problem.
    EXPECT_EQ(platform::readProblem(platform::dataError("damaged")), P::None);
  });
  ::close(sock);
}

}  // namespace
