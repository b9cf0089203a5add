// Outputs are written under a staging name and renamed to their own name
// only once complete, so a run that fails or is killed never leaves a file
// under the output's name that looks whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// Whether an output at `path` is staged: a regular file or a name not yet
// taken.  Standard output ("-"), devices, pipes and symbolic links are
// written in place.
bool stagesOutput(const std::string& path);
// Creates the staging file of `path` beside it (a rename never crosses file
// systems), named after it with a unique suffix, with the permissions a new
// file of that name would get, and returns its name; empty with errno set
// when it cannot be made, so the caller can report the output it was
// opening.  It is one of the run's temporaries (TempRegistry.h) until
// committed; a writer that gives up removes it with removeTempFile().
std::string makeStagingFile(const std::string& path);
// Renames a complete staging file to its output name: 0, or -1 with errno.
int32_t commitStagingFile(const std::string& staging, const std::string& path);

// Writes a text table whole or not at all: `body` fills the staging file,
// which is renamed to `path` only after the body, the flush and the close
// succeed.  A body that throws or a failed write leaves nothing under `path`.
// Failures throw RuntimeError prefixed with `owner` ("<owner>: Failed to
// open file <path>: <reason>", and "Failed to write"/"Failed to close").
//
//   writeStagedTable("cont.tsv", "ContaminationModel", [&](FILE* f) { ... });
void writeStagedTable(const std::string& path, const std::string& owner, const std::function<void(FILE*)>& body);
