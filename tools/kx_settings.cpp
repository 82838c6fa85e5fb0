// kx_settings: reads and writes a Kestrix settings file from the command line. The file is a
// binary keyed archive, so without this a person or a script (a private session of run.sh, a
// screenshot run) could not look at a setting or give one before the program starts.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/json.h"
#include "platform/settings/settings.h"

namespace {

constexpr const char* kUsage =
    "usage: kx_settings FILE                  print every setting as JSON\n"
    "       kx_settings FILE KEY              print one setting as JSON (exit 1 when absent)\n"
    "       kx_settings FILE KEY TYPE VALUE   set one (TYPE: -bool, -int, -float, -string, -json)\n"
    "       kx_settings FILE -delete KEY      remove one\n"
    "FILE is a Kestrix settings file or a new name; anything else is refused.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "kx_settings: %s\n", message.c_str());
  return 2;
}

bool print(const platform::Value& value) {
  auto text = platform::writeJson(value, {.indent = 2});
  if (!text) return false;
  std::printf("%s\n", text->c_str());
  return true;
}

// The value a TYPE argument and its text stand for; a Null value when the text does not read as
// that type.
platform::Value parse(std::string_view type, const std::string& text) {
  if (type == "-string") return platform::Value(text);
  if (type == "-bool") {
    if (text == "true" || text == "YES" || text == "yes" || text == "1") return platform::Value(true);
    if (text == "false" || text == "NO" || text == "no" || text == "0") return platform::Value(false);
    return {};
  }
  if (type == "-int" || type == "-float") {
    if (text.empty()) return {};
    char* end = nullptr;
    errno = 0;
    if (type == "-int") {
      const long long number = std::strtoll(text.c_str(), &end, 10);
      if (*end != '\0' || errno == ERANGE) return {};
      return platform::Value(static_cast<std::int64_t>(number));
    }
    const double number = std::strtod(text.c_str(), &end);
    if (*end != '\0' || errno == ERANGE) return {};
    return platform::Value(number);
  }
  if (type == "-json") {
    auto value = platform::parseJsonValue(text);
    return value ? *value : platform::Value();
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args.size() > 4 || args[0] == "--help") return usage();
  const bool deleting = args.size() > 1 && args[1] == "-delete";
  if (deleting != (args.size() == 3)) return usage();
  platform::Settings settings(args[0]);
  if (auto problem = settings.fileProblem()) return fail(*problem);

  if (args.size() == 1) return print(platform::Value(settings.persistentDomain())) ? 0 : 1;
  if (args.size() == 2) {
    auto value = settings.persistentDomain();
    auto found = value.find(args[1]);
    if (found == value.end()) return 1;
    return print(found->second) ? 0 : 1;
  }
  if (deleting) {
    settings.removeObjectForKey(args[2]);
  } else {
    const platform::Value value = parse(args[2], args[3]);
    if (value.isNull()) return fail("\"" + args[3] + "\" is not a value of type " + args[2]);
    if (!settings.setObject(value, args[1])) return fail("the file cannot hold that value");
  }
  return settings.synchronize() ? 0 : fail("could not write " + args[0]);
}
