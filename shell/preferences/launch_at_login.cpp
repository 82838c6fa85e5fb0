/*
 * Reads and writes freedesktop autostart entries so the program starts at login. entryValue and
 * unescapeString read keys from a .desktop file's [Desktop Entry] group. execLineForProgram writes
 * a path as an Exec value and programOfExecLine reads the first argument back, so the two must
 * stay each other's inverse for every path execLineCanHold accepts. willLaunchAtLogin and
 * setLaunchAtLogin both go through entriesFor's scan of the autostart folder.
 */
#include "shell/preferences/launch_at_login.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/app/app_identity.h"
#include "platform/app/directories.h"
#include "platform/app/file_io.h"
#include "platform/app/folder_watch.h"

namespace fs = std::filesystem;

namespace {

// The value of "Key=" in the [Desktop Entry] group; none when absent.
std::optional<std::string> entryValue(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  bool inGroup = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A group header turns matching on only inside [Desktop Entry]; keys under any other group,
    // such as a desktop action, are skipped.
    if (!line.empty() && line[0] == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    // A prefix test that still needs a '=' after optional spaces, so "Exec = x" matches while
    // "Executable=x" does not.
    if (!inGroup || line.rfind(key, 0) != 0) continue;
    size_t at = key.size();
    while (at < line.size() && line[at] == ' ') ++at;
    if (at < line.size() && line[at] == '=') {
      ++at;
      while (at < line.size() && line[at] == ' ') ++at;
      return line.substr(at);
    }
  }
  return std::nullopt;
}

// Undoes the string escapes of a desktop-entry value.
std::string unescapeString(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char c = v[++i];
    // \s, \n, \t and \r become space, newline, tab and return; any other escaped character stands
    // for itself, so a doubled backslash yields one.
    out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  return out;
}

}  // namespace

namespace {
// Bytes 0x00 to 0x1F and DEL; after the unsigned cast the bytes of multi-byte UTF-8 are 0x80 or
// more and never count.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
// Control characters the string escapes can carry; a desktop entry holds no other.
bool hasStringEscape(char c) { return c == '\n' || c == '\t' || c == '\r'; }
}  // namespace

bool execLineCanHold(const std::string& path) {
  return std::none_of(path.begin(), path.end(), [](char c) { return isControl(c) && !hasStringEscape(c); });
}

std::string execLineForProgram(const std::string& path) {
  const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string arg = path;
  // An empty path, or one with a reserved or control character, is quoted: a$b becomes "a\$b", and
  // the string layer below then doubles that backslash, so the file holds "a\\$b".
  if (arg.find_first_of(reserved) != std::string::npos || arg.empty() ||
      std::any_of(arg.begin(), arg.end(), isControl)) {
    std::string quoted = "\"";
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    arg = quoted + "\"";
  }
  // The string escapes cover the whole quoted argument, the quoting's own backslashes included,
  // and '%' is doubled since Exec reads a lone '%' as a field code.
  std::string out;
  for (char c : arg) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";  // raw, a reader would take it for the end of the line
    else
      out += c;
  }
  return out;
}

std::optional<std::string> programOfExecLine(const std::string& execValue) {
  const std::string v = unescapeString(execValue);
  std::string arg;
  size_t i = 0;
  while (i < v.size() && v[i] == ' ') ++i;
  if (i < v.size() && v[i] == '"') {
    for (++i; i < v.size() && v[i] != '"'; ++i) {
      // Inside quotes a backslash keeps the next character, undoing the quoting's '\' before '"',
      // '`', '$' and '\'.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      arg += v[i];
    }
    // A value whose quote never closes names no program, so its entry never counts.
    if (i >= v.size()) return std::nullopt;  // unterminated
  } else {
    for (; i < v.size() && v[i] != ' '; ++i) arg += v[i];
  }
  std::string out;
  for (size_t k = 0; k < arg.size(); ++k) {
    out += arg[k];
    // "%%" collapses to one '%' and a lone '%' stays: "a%%b" gives "a%b".
    if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') ++k;
  }
  // An empty first argument, as from "Exec=" or "Exec=\"\"", names no program.
  if (out.empty()) return std::nullopt;
  return out;
}

LaunchAtLoginController::LaunchAtLoginController(std::function<void()> onChange) : onChange_(std::move(onChange)) {
  if (onChange_) watch_ = std::make_unique<platform::FolderWatch>(autostartDirectory(), onChange_);
}

LaunchAtLoginController::~LaunchAtLoginController() = default;

fs::path LaunchAtLoginController::autostartDirectory() { return platform::userConfigDirectory() / "autostart"; }

fs::path LaunchAtLoginController::entryPath() const {
  return autostartDirectory() / (platform::AppIdentity::main().bundleIdentifier + ".desktop");
}

std::string LaunchAtLoginController::appPath() const { return platform::AppIdentity::main().executablePath; }

std::vector<fs::path> LaunchAtLoginController::entriesFor(const std::string& programPath) const {
  std::vector<fs::path> found;
  std::error_code ec;
  if (programPath.empty()) return found;
  // The error-code overload: a missing or unreadable folder ends the loop at once rather than
  // throwing, giving no entries.
  for (const auto& entry : fs::directory_iterator(autostartDirectory(), ec)) {
    if (entry.path().extension() != ".desktop" || !entry.is_regular_file(ec)) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    // A missing Type fails this test; a missing Hidden or X-GNOME-Autostart-enabled passes the
    // next two.
    if (entryValue(body, "Type").value_or("") != "Application") continue;
    if (entryValue(body, "Hidden").value_or("") == "true") continue;
    if (entryValue(body, "X-GNOME-Autostart-enabled").value_or("") == "false") continue;
    const auto exec = entryValue(body, "Exec");
    if (!exec) continue;
    const auto program = programOfExecLine(*exec);
    // Compared after lexical normalisation only, so "/opt/x/../x/app" matches "/opt/x/app" but a
    // symlink to it does not.
    if (program && fs::path(*program).lexically_normal() == fs::path(programPath).lexically_normal())
      found.push_back(entry.path());
  }
  return found;
}

bool LaunchAtLoginController::willLaunchAtLogin(const std::string& programPath) const {
  return !entriesFor(programPath).empty();
}

bool LaunchAtLoginController::setLaunchAtLogin(bool on, const std::string& programPath) {
  if (programPath.empty()) return false;
  if (on) {
    if (!execLineCanHold(programPath)) return false;  // no entry rather than one that starts another program
    // An entry that already counts, under any file name, is left alone and reported as success.
    if (willLaunchAtLogin(programPath)) return true;
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + platform::AppIdentity::main().name +
                             "\nExec=" + execLineForProgram(programPath) +
                             "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    if (!platform::createDirectories(autostartDirectory(), 0700)) return false;
    return static_cast<bool>(platform::writeFile(
        entryPath(), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        true));
  }
  // Off removes every counting entry, not only the one at entryPath, keeps going past a failed
  // removal and returns true when none matched.
  bool ok = true;
  std::error_code ec;
  for (const auto& path : entriesFor(programPath))
    if (!fs::remove(path, ec)) ok = false;
  return ok;
}
