// The run's temporary files, removed however the run ends badly.
//
// Every staging name, shard piece, sort chunk and index temporary is made
// through createTempFile() (TempName.h and Staging.h call it), so it is
// listed here from the moment it exists.  Renamed to its output name
// (commitTempFile), it stays listed as a finished output until the run ends
// well (keepRunOutputs); deleted by its writer (removeTempFile), it leaves
// the list.  An output written in place is listed from its start
// (listTempFile, then keepTempFile when whole).  A run that fails, or is
// stopped by SIGINT, SIGTERM, SIGHUP or a crash, calls removeRunTemporaries()
// on its way out, which unlinks what is still listed, finished outputs of
// other algorithms included, so the output folder is left as the run found
// it.  Writers need no clean-up of their own for a run that dies.
//
//   int fd = createTempFile(name, 0);        // listed
//   ... write ...
//   commitTempFile(name, "out.bam");         // a finished output, listed as such
//   // or removeTempFile(name) once merged elsewhere
//
// The list is readable from a signal handler: its nodes are published with
// atomics, never freed, and read without locks or allocation.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

// mkstemps() on `pattern` (changed in place to the name made) and lists the
// file; the descriptor, or -1 with errno.  Once the run is ending the
// calling thread waits here for the process to end instead.
int createTempFile(char* pattern, int suffixLength);
// mkdir() of a directory removed (when empty) after the files: 0, or -1
// with errno (EEXIST: not listed, it is not the run's).
int createTempDirectory(const std::string& path, unsigned mode);
// rename() of a listed temporary to its output name, which stays listed as
// a finished output: 0, or -1 with errno.  Nothing is renamed once the run
// is ending.
int commitTempFile(const std::string& temp, const std::string& path);
// Lists an output written in place under its own name until it is whole,
// so that a failed end removes it: only a regular file or a name not yet
// taken, never a device, a pipe or a link.  keepTempFile() marks it
// finished (listed as an output, like a committed one); removeTempFile()
// unlists it.
void listTempFile(const std::string& path);
void keepTempFile(const std::string& path);
// unlink() of a listed temporary (rmdir() of a listed directory), unlisting
// it: unlink's result.
int removeTempFile(const std::string& path);

// An output written in place for the length of a scope: listed at once,
// kept as finished when `done()` was called, else removed (a half-written
// index must not stay beside its data).
class InPlaceOutput {
 public:
  explicit InPlaceOutput(std::string path) : path_(std::move(path)) { listTempFile(path_); }
  ~InPlaceOutput() {
    if (done_) keepTempFile(path_);
    else removeTempFile(path_);
  }
  InPlaceOutput(const InPlaceOutput&) = delete;
  InPlaceOutput& operator=(const InPlaceOutput&) = delete;
  void done() { done_ = true; }

 private:
  std::string path_;
  bool done_ = false;
};
int removeTempDirectory(const std::string& path);

// Opens `path` for writing with the clean-up held off meanwhile: a run that
// starts ending during the open waits for it, and a thread that opens once
// the run is ending waits for the process to end instead.  Temporaries are
// made by createTempFile() and often opened again by name; an open that
// raced the clean-up would make the file anew after it was removed.  With
// `listIt`, a name not listed yet (an output written in place) is listed
// once open, under the rules of listTempFile().
FILE* openForWriting(const std::string& path, const char* mode, bool listIt = false);
// Flushes and closes a file opened for writing and sets it to null.  An
// output cut short by a full disk must not pass for complete: any write
// error, of the flush or of an earlier write, throws RuntimeError naming
// `owner` (the algorithm) and the file.
void closeWrittenFile(FILE*& file, const std::string& owner, const std::string& path);
// open(2) of `path` with `flags` and `mode` under the same watch.
int openDescriptorForWriting(const char* path, int flags, unsigned mode);

// Removes every listed file, then every listed directory that is empty.
// Only on the way out: afterwards no temporary is made or renamed, and a
// thread that tries waits for the process to end.  Async-signal-safe.
void removeRunTemporaries();
// The run ended well: its finished outputs are its results, no longer
// removed by a later failure of the process.
void keepRunOutputs();
// Whether removeRunTemporaries() has begun.  The run is then on its way out
// and a failure seen now may be the clean-up's doing (a piece removed under
// a merge): it must not end the process in place of the signal that
// started the clean-up.
bool runIsEnding();

// SIGINT, SIGTERM and SIGHUP remove the run's temporaries, then end the
// process by the same signal, so its status says it was killed.  A signal
// ignored when the program started (nohup, a background job) stays ignored.
void installTempCleanupSignals();
