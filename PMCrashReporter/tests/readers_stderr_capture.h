// Captures what the crash-time log line writes to standard error during a scope.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

class ReadersStderrCapture {
 public:
  ReadersStderrCapture() {
    fflush(stderr);
    file_ = tmpfile();
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~ReadersStderrCapture() {
    restore();
    if (file_) fclose(file_);
  }

  // Everything written so far; restores standard error.
  std::string text() {
    restore();
    std::string out;
    fseek(file_, 0, SEEK_SET);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  FILE* file_ = nullptr;
  int saved_ = -1;
};
