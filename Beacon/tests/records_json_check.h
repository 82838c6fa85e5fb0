#pragma once
// Golden JSON checks by an outside parser: Python's json module reads what our writer produced
// and compares it, strictly by type, with the expected document; it also rejects any null value
// and any escaped slash in the text. Cases marked ordered must also list members in the same
// order.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace records_test {

struct GoldenCase {
  std::string name;
  std::string produced;  // our text
  std::string expected;  // the document it must equal
  bool ordered = false;
};

inline const char* kGoldenChecker = R"PY(
import json, sys

def strict_same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(strict_same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(strict_same(x, y) for x, y in zip(a, b))
    return a == b

def has_null(v):
    if v is None:
        return True
    if isinstance(v, dict):
        return any(has_null(x) for x in v.values())
    if isinstance(v, list):
        return any(has_null(x) for x in v)
    return False

failures = []
for line in open(sys.argv[1], encoding='utf-8'):
    name, produced, expected, ordered = line.rstrip('\n').split('\t')
    text = open(produced, encoding='utf-8').read()
    if '\\/' in text:
        failures.append(name + ': escaped slash in the text')
    try:
        ours = json.loads(text)
    except ValueError as error:
        failures.append(name + ': not JSON: ' + str(error))
        continue
    theirs = json.loads(open(expected, encoding='utf-8').read())
    if has_null(ours):
        failures.append(name + ': holds a null')
    if not strict_same(ours, theirs):
        failures.append(name + ': ' + json.dumps(ours, sort_keys=True) + ' != ' + json.dumps(theirs, sort_keys=True))
    elif ordered == '1' and json.dumps(ours) != json.dumps(theirs):
        failures.append(name + ': member order ' + json.dumps(ours) + ' != ' + json.dumps(theirs))
print('CHECKED %d' % sum(1 for _ in open(sys.argv[1], encoding='utf-8')))
for failure in failures:
    print(failure)
)PY";

// Runs the outside parser over the cases; every failure becomes a test failure.
inline void expectGolden(const std::vector<GoldenCase>& cases, const std::filesystem::path& folder) {
  auto write = [](const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  write(folder / "checker.py", kGoldenChecker);
  std::string manifest;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto produced = folder / ("case" + std::to_string(i) + ".produced.json");
    auto expected = folder / ("case" + std::to_string(i) + ".expected.json");
    write(produced, cases[i].produced);
    write(expected, cases[i].expected);
    manifest += cases[i].name + "\t" + produced.string() + "\t" + expected.string() + "\t" +
                (cases[i].ordered ? "1" : "0") + "\n";
  }
  write(folder / "manifest.tsv", manifest);
  std::string command =
      "python3 '" + (folder / "checker.py").string() + "' '" + (folder / "manifest.tsv").string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  int status = ::pclose(pipe);
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(output, "CHECKED " + std::to_string(cases.size()) + "\n");
}

}  // namespace records_test
