// Shared helpers of the unwinder tests: ELF section lookup of loaded libraries, running the
// LLVM tools, and reading the committed Mach-O fixtures.
#pragma once

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace unwind_test {

inline std::string fixtures_dir() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/fixtures";
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Output of a command (standard output only).
inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct LoadedLibrary {
  std::string path;               // as the loader names it
  uint64_t bias = 0;              // load address minus link-time address
  uint64_t eh_frame_address = 0;  // link-time address of .eh_frame
  uint64_t eh_frame_size = 0;
  uint64_t eh_frame_hdr_address = 0;  // link-time address of .eh_frame_hdr
  uint64_t eh_frame_hdr_size = 0;
  bool found = false;
};

// Finds a loaded library whose path contains `needle`, and its .eh_frame from the file's
// section headers.
inline LoadedLibrary find_loaded_library(const std::string& needle) {
  LoadedLibrary lib;
  struct Ctx {
    const std::string* needle;
    LoadedLibrary* lib;
  } ctx{&needle, &lib};
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) -> int {
        auto* c = static_cast<Ctx*>(data);
        if (info->dlpi_name == nullptr || std::string(info->dlpi_name).find(*c->needle) == std::string::npos) return 0;
        c->lib->path = info->dlpi_name;
        c->lib->bias = info->dlpi_addr;
        c->lib->found = true;
        return 1;
      },
      &ctx);
  if (!lib.found) return lib;
  std::string file = read_file(lib.path);
  if (file.size() < sizeof(Elf64_Ehdr)) return lib;
  auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  auto* sh = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
  const char* names = file.data() + sh[eh->e_shstrndx].sh_offset;
  for (int i = 0; i < eh->e_shnum; i++) {
    if (std::string(names + sh[i].sh_name) == ".eh_frame") {
      lib.eh_frame_address = sh[i].sh_addr;
      lib.eh_frame_size = sh[i].sh_size;
    } else if (std::string(names + sh[i].sh_name) == ".eh_frame_hdr") {
      lib.eh_frame_hdr_address = sh[i].sh_addr;
      lib.eh_frame_hdr_size = sh[i].sh_size;
    }
  }
  return lib;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace unwind_test
