#include "platform/app/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>


namespace platform {
namespace {

Error describe(const char* what, const std::filesystem::path& path, int err) {
  return fileError(what, path.string(), err);
}

Result<void> success() { return {}; }
Result<void> failure(Error error) { return error; }

// Writes all bytes to fd, retrying short writes and interrupted calls; answers errno or 0.
int writeAll(int fd, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

Result<void> createDirectories(const std::filesystem::path& folder, mode_t mode) {
  if (folder.empty()) return failure(describe("cannot create a folder with an empty path", "", EINVAL));
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? success() : failure(describe("not a folder:", folder, ENOTDIR));
  }
  std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    Result<void> made = createDirectories(parent, mode);
    if (!made) return made;
  }
  if (::mkdir(folder.c_str(), mode) == 0) {
    // mkdir applies the umask; the folder gets exactly the mode asked for.
    if (::chmod(folder.c_str(), mode) != 0) return failure(describe("cannot set the mode of", folder, errno));
  } else if (errno != EEXIST) {
    return failure(describe("cannot create folder", folder, errno));
  }
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return failure(describe("not a folder:", folder, ENOTDIR));
  }
  return success();
}

Result<void> writeFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                     bool atomically, mode_t mode) {
  if (!atomically) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return failure(describe("cannot open", file, errno));
    int err = writeAll(fd, bytes);
    if (::close(fd) != 0 && err == 0) err = errno;
    return err == 0 ? success() : failure(describe("cannot write", file, err));
  }
  // A unique temporary name beside the target, so the final rename stays on one file system.
  // mkostemp needs no crypto library, so this also works from exit handlers that run after
  // the crypto library has cleaned itself up.
  std::string temp = file.string() + ".tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return failure(describe("cannot create", temp, errno));
  int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
  if (err == 0) err = writeAll(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), file.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return failure(describe("cannot write", file, err));
  }
  // The rename is durable only once the folder's entry is on disk too.
  std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return success();
}

Result<std::vector<std::uint8_t>> readFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return describe("cannot open", file, errno);
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error error = describe("cannot read", file, errno);
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace platform
