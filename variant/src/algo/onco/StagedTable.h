// Text tables written whole or not at all.
//
//   writeStagedTable("cont.tsv", "ContaminationModel", [&](FILE* f) { ... });
//
// The table is written under a staging name beside its output name and
// renamed only after the body and the close succeed; a body that throws or a
// failed write leaves nothing under the output name (and a run that dies
// meanwhile removes the staging file through the run's temporaries list).
#pragma once

#include <cstdio>
#include <functional>
#include <string>

// InvalidArgument "<name>: cannot open file <path>, <reason>" when the
// staging file cannot be made; RuntimeError "Failed to close file <path>:
// <reason>" when the write or the rename fails.
void writeStagedTable(const std::string& path, const std::string& name, const std::function<void(FILE*)>& body);
