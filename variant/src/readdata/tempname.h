// Unique names for the temporary files of writers and sorts.
//
// A temporary file never takes a predictable name: a file of that name left
// by the user beside the output would be truncated and then deleted.  Every
// per-shard or per-chunk file of the variant and alignment writers is made
// here, created empty with a unique suffix before anything writes to it.
#pragma once

#include <cstdint>
#include <string>

// Creates an empty file in `dir` named after the base name of `name` with
// "_XXXXXX" made unique before its last `slen` characters, and returns its
// path.  An empty dir means the directory of `name` ("." without one).
// Throws RuntimeError naming the directory and the cause when no file can
// be made.
std::string makeTempFile(const std::string& dir, const std::string& name, int32_t slen = 0);

// Outputs are written under a staging name and renamed to their own name
// only once complete, so a run that fails or is killed never leaves a file
// under the output's name that looks whole.

// Whether an output at `path` is staged: a regular file or a name not yet
// taken.  Standard output ("-"), devices and pipes are written in place.
bool stagesOutput(const std::string& path);
// Creates the staging file of `path` beside it (a rename never crosses file
// systems) with the permissions a new file of that name would get, and
// returns its name; empty with errno set when it cannot be made, so the
// caller can report the output it was opening.
std::string makeStagingFile(const std::string& path);
// Renames a complete staging file to its output name: 0, or -1 with errno.
int32_t commitStagingFile(const std::string& staging, const std::string& path);
