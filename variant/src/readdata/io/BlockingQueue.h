// A bounded queue of item pointers between producer and consumer threads.
//
// Null is the end marker: pushing it closes the queue, after which pushes
// fail at once and pop() drains what is left, then returns null.  That lets
// a consumer loop `while (T* item = queue.pop())` end cleanly once the
// producer is done, without a separate flag.  The queue never owns its
// items; whatever is still queued when it is destroyed is the caller's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>

template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(int32_t capacity = std::numeric_limits<int32_t>::max())
      : capacity_(capacity > 0 ? capacity : 1) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Appends item, waiting while the queue is full; false when the queue is
  // closed (also when it was closed during the wait).  Null closes it.
  bool push(T* item) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) return false;
    if (!item) {
      closed_ = true;
      space_.notify_all();
      items_.notify_all();
      return true;
    }
    space_.wait(lock, [this] { return closed_ || int64_t(queue_.size()) < capacity_; });
    if (closed_) return false;
    queue_.push_back(item);
    items_.notify_one();
    return true;
  }

  void close() { push(nullptr); }

  // The front item, waiting while the queue is empty and open; null once it
  // is closed and empty.
  T* pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    items_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return nullptr;
    T* item = queue_.front();
    queue_.pop_front();
    space_.notify_one();
    return item;
  }

  int32_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int32_t(queue_.size());
  }
  bool closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  int32_t capacity() const { return capacity_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable space_;
  std::condition_variable items_;
  std::deque<T*> queue_;
  const int32_t capacity_;
  bool closed_ = false;
};
