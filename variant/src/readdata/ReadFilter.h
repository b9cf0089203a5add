// Filters and transforms of reads, built by name from one registry.  The
// driver's --read_filter and -q options select them; the read cache applies
// them as reads are loaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Read;
class BamRecord;
class MergedBamHeader;
class FAHandle;
class thread_coop;
struct ReadGroupInfo;

class ReadFilter {
 public:
  explicit ReadFilter(std::string name) : name(std::move(name)) {}
  virtual ~ReadFilter() = default;
  // `read` kept (possibly edited), a new read replacing it, or null to drop.
  virtual Read* filter(Read* read) = 0;
  virtual bool parseOptions(const char* text) { return true; }
  virtual bool init(MergedBamHeader* header, FAHandle* reference, thread_coop* pool) { return true; }
  // Aux bytes this filter may append to a read made from `record`.
  virtual int32_t extraTagBytes(const ReadGroupInfo* readGroup, const BamRecord* record) { return 0; }
  // An independent copy for one worker thread.
  virtual ReadFilter* clone(FAHandle* reference) = 0;

  std::string name;
};

class RawReadFilter {
 public:
  explicit RawReadFilter(std::string name) : name(std::move(name)) {}
  virtual ~RawReadFilter() = default;
  virtual BamRecord* transform(BamRecord* record, int32_t inputIndex) = 0;
  virtual bool parseOptions(const char* text) { return true; }
  virtual bool init(MergedBamHeader* header, FAHandle* reference, thread_coop* pool) { return true; }
  virtual RawReadFilter* clone(FAHandle* reference) = 0;

  std::string name;
};

class ReadFilterBuilder {
 public:
  explicit ReadFilterBuilder(std::string tag) : tag_(std::move(tag)) {}
  virtual ~ReadFilterBuilder() = default;
  // A new filter named `name` with `text` as options, null when refused.
  virtual ReadFilter* create(const char* name, const char* text) const = 0;
  virtual void help(const char* name) const {}
  bool isVisible() const { return tag_.empty() || tag_[0] != '_'; }

 private:
  std::string tag_;
};

void registerReadFilter(const char* name, const ReadFilterBuilder* builder);
const ReadFilterBuilder* findReadFilterBuilder(const std::string& name);
std::vector<std::string> listReadFilterNames(bool all);

// Registers X under `name`; `tag` beginning with '_' hides it from the help.
template <class X>
class TemplateReadFilterBuilder : public ReadFilterBuilder {
 public:
  TemplateReadFilterBuilder(const char* name, const char* tag) : ReadFilterBuilder(tag) {
    registerReadFilter(name, this);
  }
  ReadFilter* create(const char* name, const char* text) const override {
    X* f = new X(name);
    if (!f->parseOptions(text)) {
      delete f;
      return nullptr;
    }
    return f;
  }
  void help(const char* name) const override { X::printHelp(name); }
};

// Help topics "read_filter" and "read_flag_bits".
void helpReadFilter(int argc, char** argv);
void printReadFlagBits(int argc, char** argv);
