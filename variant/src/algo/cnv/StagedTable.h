// A text output of the copy-number code written beside its final name and
// renamed there once closed whole; any failure removes the staging file and
// throws RuntimeError naming the output.
//
//   StagedTable out(path);
//   std::fprintf(out.file, ...);
//   out.commit();
#pragma once

#include <cstdio>
#include <string>

class StagedTable {
 public:
  explicit StagedTable(std::string path);
  ~StagedTable();
  StagedTable(const StagedTable&) = delete;
  StagedTable& operator=(const StagedTable&) = delete;

  void commit();

  FILE* file = nullptr;

 private:
  std::string path_;
  std::string writing_;
  bool staged_ = false;
};
