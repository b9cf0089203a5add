// Scores a caller's VCF with a model while the caller writes it.
//
//   ModelPipe pipe(outputPath, scoredPath, modelPath, "Germalyx");
//   ... the caller's writer creates its file ...
//   pipe.start(pool, writer.growingPath());
//   ... records are written, the writer is closed ...
//   pipe.finish();   // waits for the scored file; rethrows a failure
//
// A pump thread follows the growing file and forwards its bytes through a
// socket pair to a streaming model application on a thread of its own,
// which writes the scored VCF.  The two threads share no lock with the run:
// data flows through the file and the socket, and finish raises a flag that
// the pump reads between polls.  An error on either thread is kept and
// raised by finish on the calling thread; a failed streamer also wakes a
// pump blocked on a full socket, so neither thread can hang the run.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

class thread_coop;

class ModelPipe {
 public:
  // Creates the socket pair; RuntimeError when it cannot.
  ModelPipe(std::string outputPath, std::string applyPath, std::string modelPath, std::string name);
  ~ModelPipe();
  ModelPipe(const ModelPipe&) = delete;
  ModelPipe& operator=(const ModelPipe&) = delete;

  // Starts following `growingPath` (the file the output's bytes go to);
  // prediction work runs on `pool`.
  void start(thread_coop* pool, const std::string& growingPath);
  // The caller's output is complete: forwards the rest, waits for the
  // scored output, and raises the first error of either thread.
  void finish();

 private:
  void run(thread_coop* pool);
  void pump();
  void fail(std::exception_ptr error);

  std::string outputPath_;
  std::string applyPath_;
  std::string modelPath_;
  std::string name_;
  std::string growingPath_;
  int socket_[2] = {-1, -1};  // 0: the pump writes; 1: the streamer reads
  std::thread pipeThread_;
  std::atomic<bool> finished_{false};  // the output is complete
  std::atomic<bool> aborted_{false};   // stop without draining
  std::mutex errorLock_;
  std::exception_ptr error_;
};
