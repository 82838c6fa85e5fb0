/*
 * Decides whether to offer moving this program out of a downloads or temporary folder and, on
 * consent, moves it. currentMoveSituation gathers canonical paths and permissions, and decideMove
 * turns them into a decision without touching the disk. OfferMoveToApplicationsFolder then asks,
 * and installs through installCopy or, when the destination is not writable, through
 * privilegedInstallScript run by pkexec. Both copy to a hidden sibling, verify it, then put it in
 * place. Afterwards the original goes to the Trash, a detached shell waits for this process to end
 * and starts the new copy, and the process exits.
 */
#include "shell/move_to_applications.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/app/app_identity.h"
#include "platform/app/directories.h"
#include "platform/app/localization.h"
#include "platform/app/spawn_program.h"
#include "platform/app/system_log.h"
#include "platform/app/trash.h"
#include "platform/desktop/user_folders.h"
#include "shell/common/alert.h"
#include "platform/settings/user_defaults.h"

namespace fs = std::filesystem;

bool pathIsWithin(const fs::path& inner, const fs::path& outer) {
  // Lexical normalisation only, so "/a/./b" equals "/a/b", but links are not followed; callers
  // pass canonical paths for that.
  const fs::path a = inner.lexically_normal(), b = outer.lexically_normal();
  auto ai = a.begin();
  // Walks outer's components alongside inner's: "/home/u/Downloads/x" is within
  // "/home/u/Downloads", but "/home/u/Downloadsx" is not, because whole components are compared.
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

std::filesystem::path canonicalForm(const fs::path& path) {
  std::error_code ec;
  // weakly_canonical resolves links along the part of the path that exists and keeps the rest as
  // written; if that fails, the absolute path is only normalised lexically.
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) out = fs::absolute(path, ec).lexically_normal();
  // "/a/b/" names the folder "/a/b": drop the empty last component.
  while (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

namespace {

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool comesWithTheProgram(const fs::directory_entry& entry, const fs::path& program) {
  // Lower-cased for the folder and prefix checks below; the match on the program's own name stays
  // case-sensitive.
  const std::string name = lowercase(entry.path().filename().string());
  if (entry.path().filename() == program.filename()) return true;
  std::error_code ec;
  // Only real folders count, so a symlink named "lib" makes the folder someone else's.
  if (entry.is_directory(ec) && !entry.is_symlink(ec))
    for (const char* folder : {"share", "lib", "doc", "docs"})
      if (name == folder) return true;
  // Prefix match on regular files, so "README.md" and "LICENSE-MIT" both count.
  if (entry.is_regular_file(ec) && !entry.is_symlink(ec))
    for (const char* prefix : {"readme", "license", "licence", "copying", "changelog", "news", "authors"})
      if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace

bool isProgramInstallFolder(const fs::path& folder, const fs::path& program) {
  const std::string name = lowercase(folder.filename().string());
  const std::string programName = lowercase(program.filename().string());
  // "kestrix-1.2" begins with "kestrix" and passes; an empty program name never matches anything.
  if (programName.empty() || name.rfind(programName, 0) != 0) return false;
  std::error_code ec;
  bool holdsProgram = false;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // A single unrecognised entry rejects the whole folder.
    if (!comesWithTheProgram(*it, program)) return false;
    if (it->path().filename() == program.filename()) holdsProgram = true;
  }
  // An empty folder, or one whose listing failed, is not an install folder, because it must be
  // shown to hold the program.
  return !ec && holdsProgram;
}

bool programOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Without $PATH, only the two standard folders are searched.
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The "<=" visits a trailing empty entry after a final ":"; empty and relative entries are then
  // skipped, so "/usr/bin::bin" searches only /usr/bin.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    if (!folder.empty() && folder[0] == '/') {
      const fs::path candidate = fs::path(folder) / name;
      std::error_code ec;
      // Must be a regular file that this user may execute; a folder with the name does not count.
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
    }
    // Past the last entry start becomes size + 1, which ends the loop.
    start = end + 1;
  }
  return false;
}

MoveDecision decideMove(const MoveSituation& s) {
  MoveDecision d;
  // Each early return sets only the reason, through the comma expression, and leaves offer false;
  // the checks run in this order, so the first one that applies names the reason.
  if (s.suppressed) return d.reason = "the offer was turned off", d;
  if (pathIsWithin(s.bundle, "/usr") || pathIsWithin(s.bundle, "/opt")) return d.reason = "a packaged install", d;
  // The bundle already at or under the destination, for example a relaunched copy, is never
  // offered again.
  if (pathIsWithin(s.bundle, s.destination)) return d.reason = "already in place", d;
  bool fromTemporary = false;
  for (const auto& f : s.downloadFolders) {
    if (f.empty()) continue;
    // A downloads or temporary folder itself never moves, only something in it.
    if (pathIsWithin(f, s.bundle)) return d.reason = "the program's folder is a downloads folder", d;
    // No early return here: the bundle may lie in both a downloads and a temporary folder, and
    // both loops still reject it if it is one of them.
    if (pathIsWithin(s.bundle, f)) d.fromDownloads = true;
  }
  for (const auto& f : s.temporaryFolders) {
    if (f.empty()) continue;
    if (pathIsWithin(f, s.bundle)) return d.reason = "the program's folder is a temporary folder", d;
    if (pathIsWithin(s.bundle, f)) fromTemporary = true;
  }
  // Only copies run from a downloads or temporary folder are offered the move.
  if (!d.fromDownloads && !fromTemporary) return d.reason = "not run from a downloads or temporary folder", d;
  d.needsAuthorization = s.destinationNeedsAuthorization;
  // Without pkexec an unwritable destination cannot be reached, so the flags are cleared and the
  // decision carries only its reason.
  if (d.needsAuthorization && !s.authorizationAvailable) {
    d.needsAuthorization = false;
    d.fromDownloads = false;
    return d.reason = "the destination needs an administrator and pkexec is not installed", d;
  }
  // Reached only with an offer: needsAuthorization and fromDownloads then pick the alert's extra
  // sentence.
  d.offer = true;
  return d;
}

MoveSituation currentMoveSituation() {
  MoveSituation s;
  const fs::path home = platform::userHomeDirectory();
  // Canonical, so a program started through a link is located where its file really is.
  s.program = canonicalForm(platform::AppIdentity::main().executablePath);
  s.destination = canonicalForm(home / ".local" / "opt" / "kestrix");
  // Relative or empty folders, such as an unset desktop folder, are ignored, and duplicates after
  // canonicalisation are dropped, so ~/Downloads named twice counts once.
  auto addFolder = [](std::vector<fs::path>& to, const fs::path& folder) {
    if (folder.empty() || !folder.is_absolute()) return;
    const fs::path canonical = canonicalForm(folder);
    if (std::find(to.begin(), to.end(), canonical) == to.end()) to.push_back(canonical);
  };
  addFolder(s.downloadFolders, home / "Downloads");
  addFolder(s.downloadFolders, platform::userDownloadFolder());
  if (const char* xdg = std::getenv("XDG_DOWNLOAD_DIR")) addFolder(s.downloadFolders, xdg);
  addFolder(s.temporaryFolders, "/tmp");
  addFolder(s.temporaryFolders, "/var/tmp");
  if (const char* tmp = std::getenv("TMPDIR")) addFolder(s.temporaryFolders, tmp);
  // The program's folder moves with it only when it is the program's own install folder; in
  // any other folder (a downloads folder, a shared one) the program moves alone.
  const fs::path folder = s.program.parent_path();
  // For example "~/Downloads/kestrix-1.2/kestrix" moves the whole "kestrix-1.2" folder only if
  // that folder holds nothing unrecognised; otherwise only the program file moves.
  s.bundle = isProgramInstallFolder(folder, s.program) ? folder : s.program;
  s.suppressed = userDefaults().boolForKey(kMoveSuppressKey);
  std::error_code ec;
  // Climbs to the nearest existing ancestor, since installCopy creates the missing folders there;
  // authorization is needed if that ancestor, or an existing destination, is not writable by this
  // user.
  fs::path parent = s.destination.parent_path();
  while (!parent.empty() && !fs::exists(parent, ec) && parent != parent.parent_path()) parent = parent.parent_path();
  s.destinationNeedsAuthorization = ::access(parent.c_str(), W_OK) != 0 ||
                                    (fs::exists(s.destination, ec) && ::access(s.destination.c_str(), W_OK) != 0);
  s.authorizationAvailable = programOnPath("pkexec");
  return s;
}

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // "it's" becomes 'it'\''s': close the quote, an escaped quote, then reopen.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string relaunchCommand(int pid, const fs::path& program) {
  // The subshell polls with kill -0 every tenth of a second while the pid still exists, then execs
  // the program; the trailing "&" backgrounds it, so the calling shell returns at once.
  return "(while /bin/kill -0 " + std::to_string(pid) + " >/dev/null 2>&1; do /bin/sleep 0.1; done; exec " +
         shellQuoted(program.string()) + ") >/dev/null 2>&1 &";
}

namespace {

bool sameFile(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  // A file that cannot be opened counts as different.
  if (!x || !y) return false;
  // The four-iterator std::equal also requires equal lengths, so a truncated copy differs.
  return std::equal(std::istreambuf_iterator<char>(x), {}, std::istreambuf_iterator<char>(y), {});
}

bool sameTree(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Links are compared by their target text, not followed, matching copy_symlinks in installCopy.
  if (fs::is_symlink(a, ec)) return fs::is_symlink(b, ec) && fs::read_symlink(a, ec) == fs::read_symlink(b, ec);
  if (fs::is_regular_file(a, ec)) return fs::is_regular_file(b, ec) && sameFile(a, b);
  if (!fs::is_directory(a, ec) || !fs::is_directory(b, ec)) return false;
  size_t count = 0;
  // Every entry of a must exist in b with equal contents, recursively.
  for (const auto& entry : fs::directory_iterator(a, ec)) {
    ++count;
    if (!sameTree(entry.path(), b / entry.path().filename())) return false;
  }
  size_t other = 0;
  // Counting b's entries catches an extra entry in b that the loop over a cannot see.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(b, ec)) ++other;
  return count == other;
}

}  // namespace

platform::Result<InstalledCopy> installCopy(const fs::path& bundle, const fs::path& destination) {
  auto failure = [](int code, std::string text) {
    // A step that fails without a system code still fails: a copy that differs leaves ec at 0, so
    // code 0 becomes EIO.
    return platform::Error(platform::kFileErrorDomain, code != 0 ? code : EIO, std::move(text));
  };
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  // The pid in the hidden staging name keeps two running instances from sharing one staging
  // folder.
  const fs::path staging =
      destination.parent_path() / ("." + destination.filename().string() + ".new-" + std::to_string(::getpid()));
  // Clears anything left at the staging name before the copy is made.
  fs::remove_all(staging, ec);
  // copy_symlinks copies links as links, so the copy's links point where the originals do.
  fs::copy(bundle, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec || !sameTree(bundle, staging)) {
    // The code is kept before remove_all reuses ec.
    const int code = ec.value();
    fs::remove_all(staging, ec);
    return failure(code, "the copy at " + staging.string() + " could not be made or differs from " + bundle.string());
  }
  if (fs::exists(fs::symlink_status(destination, ec))) {
    // Swap the verified copy and the installed one in one step; the old one then sits at the
    // staging name and goes to the Trash.
    if (::syscall(SYS_renameat2, AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) != 0) {
      const int code = errno;
      fs::remove_all(staging, ec);
      return failure(code, "the copy could not take the place of " + destination.string());
    }
    InstalledCopy installed;
    // The swapped-out old copy now sits at the staging name; if it cannot go to the Trash it is
    // deleted, and the install still succeeds.
    auto trashed = platform::moveItemToTrash(staging);
    if (trashed)
      installed.oldCopyInTrash = *trashed;
    else
      fs::remove_all(staging, ec);
    return installed;
  }
  // No copy stood at the destination, so a plain rename puts the new one in place.
  fs::rename(staging, destination, ec);
  if (ec) {
    // The rename error is kept before remove_all overwrites ec.
    const std::error_code renameError = ec;
    fs::remove_all(staging, ec);
    return failure(renameError.value(),
                   "the copy could not be renamed to " + destination.string() + ": " + renameError.message());
  }
  return InstalledCopy{};
}

std::string privilegedInstallScript(const fs::path& bundle, const fs::path& destination) {
  const std::string src = shellQuoted(bundle.string()), dst = shellQuoted(destination.string());
  const fs::path parent = destination.parent_path();
  const std::string stage = shellQuoted((parent / ("." + destination.filename().string() + ".new")).string());
  const std::string old = shellQuoted((parent / ("." + destination.filename().string() + ".old")).string());
  // With set -e any failing step stops the script, including diff when the trees differ, so an
  // unverified copy never replaces the destination; mv -T renames onto dst itself instead of
  // moving into it.
  return "set -e; umask 022; /bin/mkdir -p -- " + shellQuoted(parent.string()) + "; /bin/rm -rf -- " + stage + " " +
         old + "; /bin/cp -pR -- " + src + " " + stage + "; /usr/bin/diff -r -- " + src + " " + stage +
         " >/dev/null; if [ -e " + dst + " ] || [ -L " + dst + " ]; then /bin/mv -T -- " + dst + " " + old +
         "; fi; /bin/mv -T -- " + stage + " " + dst + "; /bin/rm -rf -- " + old;
}

namespace {

int runAndWait(const std::vector<std::string>& args) {
  const platform::SpawnedProgram child = platform::spawnProgram(args);
  // Returns -1 when the program could not start, when waiting fails, or when the child did not
  // exit normally (a signal); otherwise its exit status.
  if (child.error != 0) return -1;
  int status = 0;
  if (::waitpid(child.pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

void OfferMoveToApplicationsFolder() {
  const MoveSituation s = currentMoveSituation();
  const MoveDecision d = decideMove(s);
  // The decision's reason is not shown; with no offer nothing happens.
  if (!d.offer) return;
  using platform::localized;
  Alert alert{localized("Move to Applications folder?"),
              localized("I can move myself to the Applications folder if you'd like."),
              {localized("Move to Applications Folder"), localized("Do Not Move")},
              true};
  alert.oneAtATime = kMoveOfferAlert;
  if (d.needsAuthorization)
    alert.informativeText += " " + localized("Note that this will require an administrator password.");
  else if (d.fromDownloads)
    alert.informativeText += " " + localized("This will keep your Downloads folder uncluttered.");
  const AlertAnswer answer = runModal(alert);
  // Any answer but the first button declines; only a decline with the suppression box ticked
  // stores the choice, which makes decideMove return early on later launches.
  if (answer.buttonIndex != 0) {
    if (answer.suppressed) {
      userDefaults().setBool(true, kMoveSuppressKey);
      userDefaults().synchronize();
    }
    return;
  }
  platform::systemLog(platform::SystemLogPriority::Info, "shell", "Moving myself to the Applications folder");
  bool installed = false;
  if (d.needsAuthorization) {
    // pkexec answers 126 when the user dismissed its dialog.
    const int status = runAndWait({"pkexec", "/bin/sh", "-c", privilegedInstallScript(s.bundle, s.destination)});
    // With 126 the user dismissed the dialog, so nothing was attempted and no failure alert is
    // shown.
    if (status == 126) {
      platform::systemLog(platform::SystemLogPriority::Info, "shell", "Not moving because user canceled authorization");
      return;
    }
    // Any other nonzero status, or -1 from runAndWait, counts as a failed install.
    installed = status == 0;
    if (!installed)
      platform::systemLog(platform::SystemLogPriority::Error, "shell",
                          "Could not copy myself to " + s.destination.string() + " with authorization");
  } else {
    const auto copied = installCopy(s.bundle, s.destination);
    installed = copied.ok();
    if (!installed)
      platform::systemLog(platform::SystemLogPriority::Error, "shell",
                          "Could not copy myself to " + s.destination.string() + " (" + copied.errorMessage() + ")");
  }
  if (!installed) {
    Alert failed{localized("Could not move to Applications folder"), "", {localized("OK")}};
    failed.oneAtATime = kMoveOfferAlert;
    runModal(failed);
    return;
  }
  // The original goes only after the copy is in place; failing to trash it is only logged, and the
  // relaunch still happens.
  if (!platform::moveItemToTrash(s.bundle))
    platform::systemLog(platform::SystemLogPriority::Warning, "shell",
                        "Could not delete application after moving it to Applications folder");
  // A bundle that was the program alone became the destination file itself; an install folder
  // became the destination folder, holding the program under its own name, for example
  // "~/.local/opt/kestrix/kestrix".
  const fs::path program = s.bundle == s.program ? s.destination : s.destination / s.program.filename();
  // The shell returns at once because the waiter runs in the background; the waiter sees this pid
  // vanish only after the exit below.
  runAndWait({"/bin/sh", "-c", relaunchCommand(::getpid(), program)});
  // Exits without returning to the caller so that the waiting shell starts the moved copy.
  std::exit(0);
}
