/*
 * Reads the machine's platform UUID from two files. The product UUID file's trimmed first line is
 * used when it passes the UUID check. Otherwise the machine-id file's first line is used only when
 * it is exactly 32 hex digits, regrouped with dashes. Either answer is upper-cased.
 */
#include "platform/app/platform_uuid.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "platform/crypto/uuid.h"

namespace platform {

namespace {

// The file's first line, trimmed; none when it cannot be read.
std::optional<std::string> firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  // An empty file gives none, while a last line with no newline is still read.
  if (!std::getline(in, line) && line.empty()) return std::nullopt;
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  line.erase(line.begin(), std::find_if(line.begin(), line.end(), notSpace));
  // base() points just past the last non-space character, so trailing spaces and a carriage return
  // go.
  line.erase(std::find_if(line.rbegin(), line.rend(), notSpace).base(), line.end());
  return line;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::optional<std::string> platformUuidFrom(const std::filesystem::path& productUuidFile,
                                            const std::filesystem::path& machineIdFile) {
  if (auto uuid = firstLine(productUuidFile); uuid && isUuidString(*uuid)) return upper(*uuid);
  auto id = firstLine(machineIdFile);
  if (!id || id->size() != 32 || !std::all_of(id->begin(), id->end(), [](unsigned char c) { return std::isxdigit(c); }))
    return std::nullopt;
  // For example, "0123456789abcdef0123456789abcdef" becomes
  // "01234567-89AB-CDEF-0123-456789ABCDEF".
  return upper(id->substr(0, 8) + "-" + id->substr(8, 4) + "-" + id->substr(12, 4) + "-" + id->substr(16, 4) + "-" +
               id->substr(20));
}

std::optional<std::string> platformUuid() {
  return platformUuidFrom("/sys/class/dmi/id/product_uuid", "/etc/machine-id");
}

}  // namespace platform
