// A plain-text output written under a staging name and renamed only by
// close(), so that a failed run never leaves a half-written table under the
// requested name.
//
//   TextOutput out(path);                  // InvalidArgument when it cannot be made
//   std::fprintf(out.file(), "...");
//   out.close("VarCal");                   // RuntimeError naming the file on failure
#pragma once

#include <cstdio>
#include <string>

class TextOutput {
 public:
  explicit TextOutput(const std::string& path);
  ~TextOutput();  // an output not closed is removed
  TextOutput(const TextOutput&) = delete;
  TextOutput& operator=(const TextOutput&) = delete;

  FILE* file() const { return file_; }
  void close(const char* name);

 private:
  std::string path_;
  std::string target_;
  bool staged_ = false;
  FILE* file_ = nullptr;
};
