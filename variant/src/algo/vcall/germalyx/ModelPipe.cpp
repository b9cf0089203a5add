#include "algo/vcall/germalyx/ModelPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "algo/vmodel/DNAModelApply.h"
#include "base/coop.h"
#include "base/error.h"

namespace {

// Bytes read from the growing file at a time, and how long the pump waits
// before looking at it again when it has not grown.
constexpr size_t kPumpBlock = 0x10000;
constexpr int kPumpPollMs = 10;
// Batches each pool worker keeps in flight in the streamer.
constexpr int kSlotsPerWorker = 16;

bool endsWithGz(const std::string& s) { return s.size() > 3 && s.compare(s.size() - 3, 3, ".gz") == 0; }

}  // namespace

ModelPipe::ModelPipe(std::string outputPath, std::string applyPath, std::string modelPath, std::string name)
    : outputPath_(std::move(outputPath)),
      applyPath_(std::move(applyPath)),
      modelPath_(std::move(modelPath)),
      name_(std::move(name)) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_) != 0)
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to create socket pair: %s", name_.c_str(), std::strerror(errno)));
}

ModelPipe::~ModelPipe() {
  if (pipeThread_.joinable()) {
    // The run failed before finish: stop the pump at once and wake a
    // streamer waiting for input, so that the thread can be joined.
    aborted_ = true;
    finished_ = true;
    if (socket_[1] >= 0) ::shutdown(socket_[1], SHUT_RDWR);
    pipeThread_.join();
  }
  for (int& fd : socket_)
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
}

void ModelPipe::fail(std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(errorLock_);
  if (!error_) error_ = error;
}

void ModelPipe::start(thread_coop* pool, const std::string& growingPath) {
  growingPath_ = growingPath;
  pipeThread_ = std::thread([this, pool] {
    try {
      run(pool);
    } catch (...) {
      fail(std::current_exception());
    }
  });
}

void ModelPipe::finish() {
  finished_ = true;
  if (pipeThread_.joinable()) pipeThread_.join();
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(errorLock_);
    error = error_;
  }
  if (error) std::rethrow_exception(error);
}

void ModelPipe::run(thread_coop* pool) {
  std::thread pumpThread([this] {
    try {
      pump();
    } catch (...) {
      fail(std::current_exception());
    }
  });
  try {
    // The streamer owns and closes its own descriptor of end 1; ours stays
    // open so that a failure can shut the socket down under the pump.
    const int input = ::fcntl(socket_[1], F_DUPFD_CLOEXEC, 0);
    if (input < 0)
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to create socket pair: %s", name_.c_str(), std::strerror(errno)));
    std::string inputName = "&" + std::to_string(input);
    if (endsWithGz(outputPath_)) inputName += ".gz";
    DNAModelApply::Streamer streamer(inputName, applyPath_, modelPath_, name_, "");
    const int workers = pool ? std::max(pool->workerCount(), 1) : 1;
    streamer.run(pool, kSlotsPerWorker * workers);
  } catch (...) {
    fail(std::current_exception());
    // A pump blocked on a full socket gets EPIPE and ends.
    aborted_ = true;
    ::shutdown(socket_[1], SHUT_RDWR);
  }
  pumpThread.join();
}

void ModelPipe::pump() {
  auto failure = [this](const char* what) {
    return RuntimeError(ERROR_MESSAGE("%s: Failed to poll socket: %s: %s", name_.c_str(), what, std::strerror(errno)));
  };
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };
  // Closing end 0 is what tells the streamer its input has ended, whatever
  // way the pump leaves.
  Closer socketCloser{socket_[0]};
  int file = ::open(growingPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) throw failure(("cannot open " + growingPath_).c_str());
  Closer fileCloser{file};
  std::vector<char> buffer(kPumpBlock);
  for (;;) {
    if (aborted_) return;
    // Read the flag before the file: what the writer put into the file
    // before finish was called is then read before the loop ends.
    const bool last = finished_;
    const ssize_t n = ::read(file, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw failure("read");
    }
    if (n > 0) {
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::send(socket_[0], buffer.data() + done, size_t(n - done), MSG_NOSIGNAL);
        if (w < 0) {
          if (errno == EINTR) continue;
          if (aborted_) return;  // the streamer failed and reported why
          throw failure("send");
        }
        done += w;
      }
      continue;
    }
    if (last) return;
    pollfd p{socket_[0], POLLIN, 0};
    if (::poll(&p, 1, kPumpPollMs) < 0 && errno != EINTR) throw failure("poll");
  }
}
