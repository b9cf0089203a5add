/*
 * Runs an external aligner command through /bin/sh with a FASTQ file on its standard input and a
 * SAM file on its standard output, then waits for it. A failed open, a failed start, a lost child,
 * a signal or a non-zero exit each becomes a RuntimeError. The parent opens its descriptors
 * close-on-exec, the spawn's dup2 actions give the child its own copies at 0, 1 and 2, and
 * Descriptors closes the parent's copies on return or throw.
 */
#include "algo/TNsv/SvAligner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/error.h"

extern char** environ;

namespace {

// Closes the descriptors opened for the child when it goes.
struct Descriptors {
  // Each stays -1 until opened, so the destructor closes only those that were opened, including
  // when a later open throws.
  int in = -1, out = -1, err = -1;
  ~Descriptors() {
    for (int fd : {in, out, err})
      if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void runSvAligner(const std::string& command, const std::string& referencePath, const std::string& fastqPath,
                  const std::string& samPath, bool keepStderr) {
  Descriptors fds;
  fds.in = ::open(fastqPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fds.in < 0)
    throw RuntimeError(ERROR_MESSAGE("Failed to open file %s: %s", fastqPath.c_str(), std::strerror(errno)));
  fds.out = ::open(samPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fds.out < 0)
    throw RuntimeError(ERROR_MESSAGE("Failed to open file %s: %s", samPath.c_str(), std::strerror(errno)));
  if (!keepStderr) {
    // Without keepStderr the child's standard error goes to /dev/null; with it no action is added
    // for 2 and the child inherits this process's standard error.
    fds.err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fds.err < 0) throw RuntimeError(ERROR_MESSAGE("Failed to open /dev/null: %s", std::strerror(errno)));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the new descriptor, so the copies at 0 and 1 survive the exec
  // while the originals do not.
  posix_spawn_file_actions_adddup2(&actions, fds.in, 0);
  posix_spawn_file_actions_adddup2(&actions, fds.out, 1);
  if (fds.err >= 0) posix_spawn_file_actions_adddup2(&actions, fds.err, 2);
  // "$1" reaches the command as one word whatever the path holds.
  std::string script = command + " \"$1\"";
  std::string shell = "/bin/sh", flag = "-c", name = "sv-align", reference = referencePath;
  // With sh -c the word after the script becomes $0 and the next one $1, so the reference path
  // reaches the command as one argument and is never parsed as shell text.
  std::vector<char*> argv{shell.data(), flag.data(), script.data(), name.data(), reference.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, shell.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, hence strerror(spawned).
  if (spawned != 0)
    throw RuntimeError(ERROR_MESSAGE("Failed to start the aligner '%s': %s", command.c_str(), std::strerror(spawned)));
  int status = 0;
  // A signal delivered to this process only restarts the wait, so the child is never abandoned on
  // EINTR.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      throw RuntimeError(ERROR_MESSAGE("Lost the aligner '%s': %s", command.c_str(), std::strerror(errno)));
  if (WIFSIGNALED(status))
    throw RuntimeError(ERROR_MESSAGE("The aligner '%s' was killed by signal %d", command.c_str(), WTERMSIG(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw RuntimeError(
        ERROR_MESSAGE("The aligner '%s' failed with exit status %d", command.c_str(), WEXITSTATUS(status)));
}
