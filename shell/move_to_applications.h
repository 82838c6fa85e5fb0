#pragma once
// The offer to move a copy run from a downloads or temporary folder into the user's applications
// folder, "~/.local/opt/kestrix". Packaged installs (under /usr or /opt) never get it. On consent
// the copy goes to a sibling of the destination, is verified, renamed into place, and only then
// does an older installed copy go to the Trash; privileges come through pkexec when the folder is
// not writable; the new copy starts once this process has gone.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/result.h"

inline constexpr const char* kMoveSuppressKey = "moveToApplicationsFolderAlertSuppress";
// The offer's alerts (the offer, then a failure to move) wait under this one-at-a-time name: a later
// launch meanwhile brings the one waiting to the front (bringWaitingAlertToFront).
inline constexpr const char* kMoveOfferAlert = "move-to-applications";

// Every path in canonical form (links resolved, no trailing separator), so the same folder
// always compares equal however it was named.
struct MoveSituation {
  std::filesystem::path program;      // the running program file
  std::filesystem::path bundle;       // what moves: the program's own install folder, or the program alone
  std::filesystem::path destination;  // ~/.local/opt/kestrix
  std::vector<std::filesystem::path> downloadFolders;
  std::vector<std::filesystem::path> temporaryFolders;
  bool suppressed = false;
  bool destinationNeedsAuthorization = false;  // its folder (or an old copy there) is not writable
  bool authorizationAvailable = true;          // pkexec is installed
};

struct MoveDecision {
  bool offer = false;
  bool needsAuthorization = false;
  bool fromDownloads = false;
  std::string reason;  // why there is no offer
};

// True when `inner` is `outer` or lies below it, compared component by component.
bool pathIsWithin(const std::filesystem::path& inner, const std::filesystem::path& outer);
// The path with links resolved as far as it exists, made absolute, without a trailing separator.
std::filesystem::path canonicalForm(const std::filesystem::path& path);
// Whether the folder is the program's own install folder, recognised by what it holds: its name
// begins with the program's name ("kestrix", "kestrix-1.2") and it holds the program and nothing
// but what comes with it (read-me, licence and change-log files; "share", "lib", "doc" folders).
// A folder that also holds anything else is someone's folder that the program was put in.
bool isProgramInstallFolder(const std::filesystem::path& folder, const std::filesystem::path& program);
// Whether an executable of that name is found in $PATH.
bool programOnPath(const std::string& name);
MoveDecision decideMove(const MoveSituation& situation);
// The situation of this process: its executable, the download folders (~/Downloads, the one the
// desktop's user-dirs.dirs names, $XDG_DOWNLOAD_DIR) and the temporary ones (/tmp, /var/tmp,
// $TMPDIR).
MoveSituation currentMoveSituation();
// Single-quoted for the shell: every "'" becomes "'\''".
std::string shellQuoted(const std::string& text);
// The command that waits for the process to end and then starts the moved copy.
std::string relaunchCommand(int pid, const std::filesystem::path& program);

struct InstalledCopy {
  std::optional<std::filesystem::path> oldCopyInTrash;  // where a copy that stood there went
};
// Copies the bundle next to the destination, checks the copy byte for byte, renames it into
// place, then sends a copy that stood there to the Trash. The destination is never left
// missing or half-written. A failure (in the file domain, with the system's code) names the step
// that failed.
platform::Result<InstalledCopy> installCopy(const std::filesystem::path& bundle,
                                            const std::filesystem::path& destination);

// The same install for a folder this user cannot write, as one shell script that pkexec runs:
// copy to a sibling, compare, put the old copy aside, rename the new one in, remove the old one.
std::string privilegedInstallScript(const std::filesystem::path& bundle, const std::filesystem::path& destination);

// The whole offer (first launch step). Returns when nothing is to be done, the user declines or
// the move failed (after an alert); after a successful move the process relaunches and exits.
void OfferMoveToApplicationsFolder();
