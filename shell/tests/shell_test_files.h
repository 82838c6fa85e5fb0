#pragma once
// Small file helpers of the shell's tests.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace shell_test {
// The whole file as text; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Writes the text, making the folders on the way.
inline void put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}
}  // namespace shell_test
