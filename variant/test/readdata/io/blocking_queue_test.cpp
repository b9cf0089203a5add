// The blocking queue between producer and consumer threads: order, the end
// marker, the capacity bound and closing while threads wait.  No test
// depends on timing: waits are ended by the operation under test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "readdata/io/BlockingQueue.h"

namespace {

TEST(BlockingQueue, SingleThreadOrderAndClose) {
  struct Step {
    std::vector<int> pushed;
    bool closeAfter;
    std::vector<int> popped;  // -1 stands for null
  };
  const std::vector<Step> steps = {
      {{1, 2, 3}, false, {1, 2, 3}},
      {{4, 5}, true, {4, 5, -1, -1}},  // closed: drained, then null for good
  };
  BlockingQueue<int> q(8);
  std::vector<int> items(10);
  for (int i = 0; i < 10; ++i) items[size_t(i)] = i;
  for (const Step& s : steps) {
    for (int v : s.pushed) EXPECT_TRUE(q.push(&items[size_t(v)]));
    if (s.closeAfter) {
      EXPECT_TRUE(q.push(nullptr));
    }
    for (int want : s.popped) {
      int* got = q.pop();
      if (want < 0) EXPECT_EQ(got, nullptr);
      else EXPECT_EQ(got, &items[size_t(want)]);
    }
  }
  EXPECT_FALSE(q.push(&items[6])) << "a closed queue takes nothing";
  EXPECT_FALSE(q.push(nullptr));
  EXPECT_EQ(q.size(), 0);
}

TEST(BlockingQueue, ItemsLeftAtCloseStillDrainInOrder) {
  BlockingQueue<int> q;
  EXPECT_EQ(q.capacity(), 2147483647);
  int a = 1, b = 2;
  q.push(&a);
  q.push(&b);
  q.close();
  EXPECT_TRUE(q.closed());
  EXPECT_EQ(q.pop(), &a);
  EXPECT_EQ(q.pop(), &b);
  EXPECT_EQ(q.pop(), nullptr);
}

// Producers and consumers over a small capacity: every item arrives once,
// and each producer's items arrive in its own order.
TEST(BlockingQueue, ManyProducersAndConsumersLoseNothing) {
  struct Case {
    int32_t capacity, producers, consumers, perProducer;
  };
  for (const Case& c : {Case{1, 1, 1, 2000}, Case{3, 4, 2, 1000}, Case{64, 3, 5, 1000}}) {
    BlockingQueue<int64_t> q(c.capacity);
    std::vector<std::vector<int64_t>> values(size_t(c.producers));
    for (int p = 0; p < c.producers; ++p)
      for (int i = 0; i < c.perProducer; ++i) values[size_t(p)].push_back(int64_t(p) << 32 | i);
    std::vector<std::thread> threads;
    std::vector<std::vector<int64_t>> seen(size_t(c.consumers));
    for (int k = 0; k < c.consumers; ++k)
      threads.emplace_back([&q, &seen, k] {
        while (int64_t* v = q.pop()) seen[size_t(k)].push_back(*v);
      });
    std::vector<std::thread> producers;
    for (int p = 0; p < c.producers; ++p)
      producers.emplace_back([&q, &values, p] {
        for (int64_t& v : values[size_t(p)]) ASSERT_TRUE(q.push(&v));
      });
    for (auto& t : producers) t.join();
    q.close();
    for (auto& t : threads) t.join();

    std::vector<int64_t> count(size_t(c.producers), 0);
    for (const auto& s : seen) {
      std::vector<int64_t> last(size_t(c.producers), -1);
      for (int64_t v : s) {
        size_t p = size_t(v >> 32);
        int64_t i = v & 0xFFFFFFFF;
        EXPECT_GT(i, last[p]) << "a consumer saw one producer's items out of order";
        last[p] = i;
        count[p]++;
      }
    }
    for (int p = 0; p < c.producers; ++p) EXPECT_EQ(count[size_t(p)], c.perProducer);
  }
}

// Threads blocked on an empty queue (pop) or a full one (push) are released
// by closing it: pops give null, pushes give false.
TEST(BlockingQueue, CloseReleasesWaitingThreads) {
  BlockingQueue<int> empty(2);
  std::atomic<int> nulls{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i)
    consumers.emplace_back([&] {
      if (empty.pop() == nullptr) nulls++;
    });
  empty.close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(nulls.load(), 3);

  BlockingQueue<int> full(2);
  int items[3] = {};
  ASSERT_TRUE(full.push(&items[0]));
  ASSERT_TRUE(full.push(&items[1]));
  bool pushed = true;
  std::thread producer([&] { pushed = full.push(&items[2]); });
  full.close();  // before or during the producer's wait: either way refused
  producer.join();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(full.pop(), &items[0]);
  EXPECT_EQ(full.pop(), &items[1]);
  EXPECT_EQ(full.pop(), nullptr);
}

// A full queue's producer goes on once a consumer takes an item.
TEST(BlockingQueue, FullQueueResumesAfterPop) {
  BlockingQueue<int> q(1);
  std::vector<int> items(100);
  std::thread producer([&] {
    for (int& v : items) ASSERT_TRUE(q.push(&v));
    q.close();
  });
  int n = 0;
  while (int* v = q.pop()) {
    EXPECT_EQ(v, &items[size_t(n)]);
    n++;
    EXPECT_LE(q.size(), 1);
  }
  producer.join();
  EXPECT_EQ(n, 100);
}

}  // namespace
