// Sets of read names, in memory or on disk, and the read filter that keeps,
// drops or duplicate-marks reads by their names.
//
// A name-list file holds one name per line; lines beginning with '#' are
// skipped and white space around a name is trimmed.  The on-disk set is an
// LMDB database in a single file (no lock file, no sub-directory), for lists
// too large to hold in memory; it grows its map as names are added.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "readdata/filter/ReadFilter.h"

class StringSetBase {
 public:
  virtual ~StringSetBase() = default;
  virtual bool contains(const char* name) const = 0;
  virtual uint64_t size() const = 0;
  virtual bool insert(const char* name) = 0;
  // Adds every name of a name-list file; false when it cannot be opened or
  // a name could not be stored.
  virtual bool load(const char* path);
};

class StringHashSet : public StringSetBase {
 public:
  StringHashSet();
  ~StringHashSet() override;
  StringHashSet(const StringHashSet&) = delete;
  StringHashSet& operator=(const StringHashSet&) = delete;
  bool contains(const char* name) const override;
  uint64_t size() const override { return names_.size(); }
  bool insert(const char* name) override;

 private:
  struct Hash {
    size_t operator()(const char* s) const;
  };
  struct Equal {
    bool operator()(const char* a, const char* b) const;
  };
  static constexpr int32_t kChunkSize = 1 << 20;
  int32_t chunkUsed_ = 0;
  char* chunk_ = nullptr;
  std::deque<char*> chunks_;
  std::unordered_set<const char*, Hash, Equal> names_;
};

// mode "r": read-only; "w": writable with a map that doubles when full.
// Failures of the database throw RuntimeError after a line on stderr.
class StringMdbSet : public StringSetBase {
 public:
  StringMdbSet(const char* filename, const char* mode, uint64_t mapsize);
  ~StringMdbSet() override;
  StringMdbSet(const StringMdbSet&) = delete;
  StringMdbSet& operator=(const StringMdbSet&) = delete;
  bool contains(const char* name) const override;
  uint64_t size() const override;
  // False when the name could not be stored (a write or commit failed for
  // any reason but a full map, which is grown instead).
  bool insert(const char* name) override;
  void close();

 private:
  void open();
  void* env_ = nullptr;  // MDB_env*
  uint32_t dbi_ = 0;
  std::string filename_;
  std::string mode_;
  uint64_t mapsize_;
};

class ReadNameFilter : public ReadFilter {
 public:
  explicit ReadNameFilter(std::string name) : ReadFilter(std::move(name)) {}
  ~ReadNameFilter() override;
  Read* filter(Read* read) override;
  bool parseOptions(const char* text) override;
  ReadFilter* clone(FAHandle* reference) override;
  static void printHelp(const char* name) {}

  std::vector<StringSetBase*> includeSets;
  std::vector<StringSetBase*> excludeSets;
  uint32_t markFlags = 0;
  bool isClone = false;
};

// Enters ReadNameFilter into the read-filter registry (hidden).
void registerReadNameFilter();
