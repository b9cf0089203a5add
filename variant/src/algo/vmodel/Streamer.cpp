// Streamed model application: one reading thread cuts the input into windows
// per contig, the pool scores them, and the reading thread writes them back
// strictly in input order.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "algo/vmodel/DNAModelApply.h"
#include "base/coop.h"
#include "base/error.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"

namespace {

// A window spans at least kWindow bases and reaches past its
// kWindowRecords-th record, but never beyond kMaxWindow bases: its context
// and its booster calls stay a small share of its work, and a dense input
// keeps few records in flight.
constexpr uint32_t kWindow = 10000;
constexpr size_t kWindowRecords = 1024;
constexpr uint32_t kMaxWindow = 1000000;
constexpr uint32_t kContext = DNAModelApply::kContext;
// Longest record line accepted, its '\n' included.
constexpr size_t kMaxLine = 1048551;
constexpr size_t kReadSize = 1 << 20;

enum ContigFlags { kBeginPending = 1, kInputComplete = 2, kDone = 4 };
enum SlotState { kFree = 0, kSubmitted = 1, kPredicted = 2, kMarker = 3 };

// One record line, parsed in place: the event points into `text`, so a line
// is built where it stays and never moved.
struct Line {
  std::string text;
  VCFCache::Event event;
};

}  // namespace

struct DNAModelApply::Streamer::RunState {
  struct ContigState {
    std::string name;
    uint32_t windowStart = 0;
    int32_t flags = kBeginPending;
    std::deque<Line> lines;  // file order; the front is released once written
  };
  struct Slot {
    std::atomic<int32_t> state{kFree};
    int32_t contig = -1;
    uint32_t start = 0, end = 0;  // markers: 0, 0 begins a contig, all bits set ends it
    std::vector<const VCFCache::Event*> events;
    std::vector<ScoredRecord> scored;
    // The window's output lines, formatted by the task.
    std::string text;
    std::vector<Predictor::LineSpan> spans;
    std::future<void> future;
  };

  std::deque<ContigState> contigs;
  std::unique_ptr<Slot[]> slots;
  int32_t slotCount = 0;
  int32_t cursor = 0;
  size_t firstOpen = 0;  // first contig not done
  thread_coop* pool = nullptr;

  ~RunState() {
    // Tasks still running use the slots and lines: wait for each before
    // anything is freed (their failures no longer matter here).
    for (int32_t i = 0; i < slotCount; ++i)
      if (slots[size_t(i)].future.valid()) slots[size_t(i)].future.wait();
  }
};

DNAModelApply::Streamer::Streamer(const std::string& input, const std::string& outputPath,
                                  const std::string& modelPath, const std::string& name,
                                  const std::string& commandLine)
    : name_(name), inputName_(input) {
  IOHandle* in = nullptr;
  if (input.empty()) {
    in = new POSIXIOHandle(0, false);
  } else if (input[0] == '&') {
    in = new POSIXIOHandle(std::atoi(input.c_str() + 1), false);
  } else {
    in = IOHandle::open(input.c_str(), "r");
    if (!in)
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to open vcf file %s: %s", name.c_str(), input.c_str(),
                                       std::strerror(errno)));
  }
  if (input.size() > 2 && input.compare(input.size() - 3, 3, ".gz") == 0) in = new BGZFHandle(in);
  input_.reset(in);
  if (!header_.read(*input_))
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to load vcf header: %s", name.c_str(),
                                     input_->errorCode() != 0 ? input_->errorText() : "incomplete"));
  model_.load(modelPath, header_, name_);
  addHeaderLines(header_, model_, name_, commandLine);
  GenomeIndex::Param param;
  param.format = "vcf";
  param.wideBins = model_.gvcfInput;
  writer_ = std::make_unique<VCFWriter>(name_.c_str(), param);
  writer_->open(outputPath.c_str());
  writer_->writeHeader(header_);
}

DNAModelApply::Streamer::~Streamer() {
  // A finished run has closed the output; one that failed or never ran
  // leaves an incomplete output, which the writer removes unnamed.
  writer_.reset();
  if (input_) input_->close();
}

void DNAModelApply::Streamer::run(thread_coop* pool, int slots) {
  const int workers = pool ? pool->workerCount() : 0;
  predictors_.clear();
  for (int i = 0; i < std::max(workers, 1); ++i)
    predictors_.push_back(std::make_unique<Predictor>(name_, header_, model_));
  RunState st;
  st.pool = workers > 0 ? pool : nullptr;
  if (st.pool) writer_->setAsync(st.pool);
  st.slotCount = std::max(slots, 1);
  st.slots.reset(new RunState::Slot[size_t(st.slotCount)]);
  try {
    readInput(st);
    writer_->close();
  } catch (...) {
    // The unfinished output is dropped while the pool that compresses its
    // blocks still runs.
    writer_.reset();
    throw;
  }
  predictors_.clear();
}

void DNAModelApply::Streamer::readInput(RunState& st) {
  auto writeSlot = [&](RunState::Slot& s) {
    RunState::ContigState& c = st.contigs[size_t(s.contig)];
    const int32_t state = s.state.load(std::memory_order_acquire);
    if (state == kMarker) {
      if (s.end == 0) writer_->beginContig(c.name.c_str());
    } else {
      s.future.get();  // a failed task's exception surfaces here
      const char* line = s.text.data();
      for (const Predictor::LineSpan& span : s.spans) {
        if (writer_->out->write(line, span.length) != int64_t(span.length)) writer_->checkOutput();
        writer_->queue.add(span.start, span.end);
        line += span.length;
      }
      writer_->checkOutput();
      s.events.clear();
      s.scored.clear();
      s.text.clear();
      s.spans.clear();
    }
    // No later window of this contig reaches back past end - kContext.
    const uint32_t threshold = s.end <= kContext ? 0 : s.end - kContext;
    while (!c.lines.empty() && c.lines.front().event.end <= threshold &&
           (s.end == UINT32_MAX || c.lines.front().event.pos < threshold))
      c.lines.pop_front();
    if (s.end == UINT32_MAX) c.lines.clear();
    s.state.store(kFree, std::memory_order_relaxed);
  };
  // Writes finished slots from the oldest; with `all`, waits for every one.
  auto flushSlots = [&](bool all) {
    for (int32_t i = 0; i < st.slotCount; ++i) {
      RunState::Slot& s = st.slots[size_t((st.cursor + i) % st.slotCount)];
      const int32_t state = s.state.load(std::memory_order_acquire);
      if (state == kFree) continue;
      if (i > 0 && state == kSubmitted && !all) break;
      writeSlot(s);
    }
  };
  auto takeSlot = [&](int32_t contig, uint32_t start, uint32_t end) -> RunState::Slot& {
    flushSlots(false);
    RunState::Slot& s = st.slots[size_t(st.cursor)];
    if (s.state.load(std::memory_order_acquire) != kFree) writeSlot(s);
    st.cursor = (st.cursor + 1) % st.slotCount;
    s.contig = contig;
    s.start = start;
    s.end = end;
    return s;
  };
  auto marker = [&](int32_t contig, uint32_t at) {
    RunState::Slot& s = takeSlot(contig, at, at);
    s.state.store(kMarker, std::memory_order_relaxed);
  };
  auto submit = [&](RunState::Slot& s, const std::string& contigName) {
    s.state.store(kSubmitted, std::memory_order_relaxed);
    auto task = [this, &s, &contigName] {
      const int32_t w = thread_coop::threadIndex();
      Predictor& p = *predictors_[size_t(w >= 0 && size_t(w) < predictors_.size() ? w : 0)];
      p.predict(contigName, s.start, s.end, s.events, s.scored);
      // Formatting here keeps the reading thread, which alone writes, free
      // to read and to hand out work.
      p.formatRecords(s.events, s.scored, s.text, s.spans);
      s.state.store(kPredicted, std::memory_order_release);
    };
    if (st.pool) {
      s.future = st.pool->submit(task);
    } else {
      std::promise<void> done;
      try {
        task();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
      s.future = done.get_future();
    }
  };
  // Scores every window that can no longer gain records, contig by contig.
  auto windowPass = [&] {
    for (; st.firstOpen < st.contigs.size(); ++st.firstOpen) {
      const int32_t ci = int32_t(st.firstOpen);
      RunState::ContigState& c = st.contigs[st.firstOpen];
      if (c.flags & kBeginPending) {
        marker(ci, 0);
        c.flags &= ~kBeginPending;
      }
      while (!c.lines.empty()) {
        const uint32_t n = c.windowStart;
        const VCFCache::Event& last = c.lines.back().event;
        if (last.end <= n) break;
        uint64_t end = uint64_t(n) + kMaxWindow;
        size_t own = 0;
        for (const Line& l : c.lines) {
          if (l.event.pos < n) continue;
          if (l.event.pos >= end) break;
          if (++own < kWindowRecords) continue;
          end = std::max(uint64_t(n) + kWindow, uint64_t(l.event.pos) + 1);
          break;
        }
        end = std::min<uint64_t>(end, UINT32_MAX - kContext);
        if (!(c.flags & kInputComplete) && uint64_t(last.pos) < end + kContext) break;
        c.windowStart = uint32_t(end);
        const uint32_t low = n > kContext ? n - kContext : 0;
        std::vector<const VCFCache::Event*> events;
        bool inWindow = false;
        for (const Line& l : c.lines) {
          if (uint64_t(l.event.pos) >= end + kContext) break;
          if (l.event.end > low || (l.event.pos >= n && l.event.pos < end)) {
            events.push_back(&l.event);
            inWindow = inWindow || (l.event.pos >= n && l.event.pos < end);
          }
        }
        // Windows without a record of their own take no slot.
        if (!inWindow) continue;
        RunState::Slot& s = takeSlot(ci, n, uint32_t(end));
        s.events = std::move(events);
        submit(s, c.name);
      }
      if (!(c.flags & kInputComplete)) return;
      marker(ci, UINT32_MAX);
      c.flags = kDone;
    }
  };

  std::vector<char> buffer(kReadSize + 1);
  size_t pending = 0;  // bytes of an unfinished line at the buffer's start
  RunState::ContigState* current = nullptr;
  uint32_t lastPos = 0;
  for (;;) {
    if (pending >= kMaxLine)
      throw RuntimeError(ERROR_MESSAGE("%s: Very long line in vcf input", name_.c_str()));
    const int64_t n = input_->read(buffer.data() + pending, kReadSize - pending);
    if (n < 0) throw RuntimeError(ERROR_MESSAGE("%s: Error reading vcf: %s", name_.c_str(), input_->errorText()));
    if (n == 0) break;
    const size_t filled = pending + size_t(n);
    size_t from = 0;
    for (;;) {
      char* nl = static_cast<char*>(std::memchr(buffer.data() + from, '\n', filled - from));
      if (!nl) break;
      const size_t length = size_t(nl - buffer.data()) - from;
      const char* text = buffer.data() + from;
      from += length + 1;
      if (length + 1 > kMaxLine) throw RuntimeError(ERROR_MESSAGE("%s: Very long line in vcf input", name_.c_str()));
      if (length > 0 && text[0] == '#') continue;
      // The contig name decides where the line goes before it is parsed.
      const char* tab = static_cast<const char*>(std::memchr(text, '\t', length));
      const size_t nameLength = tab ? size_t(tab - text) : length;
      if (!current || current->name.size() != nameLength || current->name.compare(0, nameLength, text, nameLength) != 0) {
        const std::string contig(text, nameLength);
        for (const RunState::ContigState& c : st.contigs)
          if (c.name == contig)
            throw RuntimeError(ERROR_MESSAGE("%s: Unsorted vcf input: contig %s comes back after %s", name_.c_str(),
                                             contig.c_str(), current->name.c_str()));
        if (current) current->flags |= kInputComplete;
        st.contigs.emplace_back();
        current = &st.contigs.back();
        current->name = contig;
        lastPos = 0;
      }
      Line& line = current->lines.emplace_back();
      line.text.assign(text, length);
      if (VCFCache::Event::parse(line.event, line.text.data()) != 0) {
        current->lines.pop_back();
        throw RuntimeError(ERROR_MESSAGE("%s: Corrupted vcf input", name_.c_str()));
      }
      // Each record is written by the window of its start: one behind an
      // earlier record would land in a window already written.
      if (line.event.pos < lastPos) {
        const uint32_t pos = line.event.pos + 1;
        current->lines.pop_back();
        throw RuntimeError(ERROR_MESSAGE("%s: Unsorted vcf input: %s:%u comes after %s:%u", name_.c_str(),
                                         current->name.c_str(), pos, current->name.c_str(), lastPos + 1));
      }
      lastPos = line.event.pos;
      if (model_.ploidy == 0) model_.ploidy = detectPloidy(line.event, header_, model_.modelData, name_);
    }
    pending = filled - from;
    std::memmove(buffer.data(), buffer.data() + from, pending);
    windowPass();
  }
  if (pending > 0) throw RuntimeError(ERROR_MESSAGE("%s: Truncated vcf input", name_.c_str()));
  if (current) current->flags |= kInputComplete;
  windowPass();
  flushSlots(true);
}
