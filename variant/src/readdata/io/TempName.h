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
// path, listed among the run's temporaries (TempRegistry.h) until its
// writer removes it with removeTempFile().  An empty dir means the
// directory of `name` ("." without one).  Throws RuntimeError naming the directory and the cause when no file can
// be made.
std::string makeTempFile(const std::string& dir, const std::string& name, int32_t slen = 0);
