/*
 * Stores read-name lists either in an in-memory hash set, whose strings live in large owned
 * blocks, or in a single-file LMDB database. ReadNameFilter uses these sets to keep, drop or flag
 * reads. parseOptions builds the include and exclude lists from option text, taking names inline
 * or from files. filter then checks the exclude sets before the include sets. Clones share the
 * original's sets, which only the original deletes.
 */
#include "readdata/filter/ReadNameSet.h"

#include <lmdb.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/error.h"
#include "base/textutil.h"
#include "readdata/io/IOHandle.h"
#include "readdata/read/Read.h"

namespace {

constexpr const char* kModulePath = "variant/src/readdata/ReadNameFilter";

// Prints the failing call and LMDB's message, then throws, so each checked call either succeeds or
// leaves by exception.
[[noreturn]] void mdbFail(int line, const char* call, int rc) {
  std::fprintf(stderr, "%s:%d: %s: %s\n", kModulePath, line, call, mdb_strerror(rc));
  throw RuntimeError(ERROR_MESSAGE("mdb failed"));
}

#define MDB_CHECK(call)                          \
  do {                                           \
    int rc_ = (call);                            \
    if (rc_ != MDB_SUCCESS) mdbFail(__LINE__, #call, rc_); \
  } while (0)

}  // namespace

bool StringSetBase::load(const char* path) {
  std::unique_ptr<IOHandle> in(IOHandle::open(path, "r"));
  if (!in) return false;
  std::vector<char> buffer(65536);
  bool stored = true;
  for (int64_t n; (n = in->read_until(buffer.data(), 65535, '\n')) > 0;) {
    buffer[size_t(n)] = 0;
    char* p = buffer.data();
    // The '#' test comes before leading white space is skipped, so only a '#' in the first column
    // marks a comment.
    if (*p == '#') continue;
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    char* e = p + std::strlen(p);
    while (e > p && std::isspace(static_cast<unsigned char>(e[-1]))) *--e = 0;
    // Blank lines are offered to insert as empty names; the hash set stores "" while the LMDB set
    // skips it.
    if (!insert(p)) stored = false;
  }
  return stored;
}

// ---- in memory

size_t StringHashSet::Hash::operator()(const char* s) const {
  uint64_t h = 0;
  // Polynomial hash over signed chars, e.g. "ab" gives 97*131+98 = 12805.
  for (const signed char* p = reinterpret_cast<const signed char*>(s); *p; ++p) h = h * 131 + uint64_t(int64_t(*p));
  return size_t(h);
}

bool StringHashSet::Equal::operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }

StringHashSet::StringHashSet() { names_.max_load_factor(1.0f); }

StringHashSet::~StringHashSet() {
  for (char* c : chunks_) delete[] c;
}

bool StringHashSet::contains(const char* name) const { return names_.count(name) != 0; }

bool StringHashSet::insert(const char* name) {
  // A duplicate is not copied again, because the set keeps the first copy's pointer.
  if (names_.count(name)) return true;
  size_t len = std::strlen(name) + 1;
  if (len > size_t(kChunkSize)) {
    // A name longer than a block gets a block of its own.
    char* own = new char[len];
    std::memcpy(own, name, len);
    chunks_.push_back(own);
    names_.insert(own);
    return true;
  }
  // Names are packed into blocks of kChunkSize bytes, and a name that would overrun the current
  // block starts a new one, leaving the rest unused. Blocks are freed only in the destructor, so
  // every pointer in names_ stays valid for the set's life.
  if (!chunk_ || chunkUsed_ + int32_t(len) > kChunkSize) {
    chunk_ = new char[kChunkSize];
    chunks_.push_back(chunk_);
    chunkUsed_ = 0;
  }
  char* copy = chunk_ + chunkUsed_;
  std::memcpy(copy, name, len);
  chunkUsed_ += int32_t(len);
  names_.insert(copy);
  return true;
}

// ---- on disk

StringMdbSet::StringMdbSet(const char* filename, const char* mode, uint64_t mapsize)
    : filename_(filename), mode_(mode), mapsize_(mapsize) {
  open();
}

StringMdbSet::~StringMdbSet() { close(); }

void StringMdbSet::close() {
  if (!env_) return;
  auto* env = static_cast<MDB_env*>(env_);
  mdb_dbi_close(env, dbi_);
  mdb_env_close(env);
  env_ = nullptr;
}

void StringMdbSet::open() {
  MDB_env* env = nullptr;
  MDB_CHECK(mdb_env_create(&env));
  try {
    // The map size is set only in mode "w"; MDB_NOSUBDIR and MDB_NOLOCK keep the database in the
    // one named file with no lock file.
    MDB_CHECK(mdb_env_set_maxreaders(env, 256+1));
    if (mode_ == "w") MDB_CHECK(mdb_env_set_mapsize(env, mapsize_));
    MDB_CHECK(mdb_env_set_maxdbs(env, 4));
    unsigned flag = mode_ == "r" ? MDB_RDONLY : mode_ == "w" ? MDB_WRITEMAP : 0;
    MDB_CHECK(mdb_env_open(env, filename_.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664));
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env, NULL, (mode_ == "r") ? MDB_RDONLY : 0, &txn));
    MDB_dbi dbi;
    // The unnamed main database is created unless read-only; the transaction is aborted before
    // mdbFail throws, so the catch below can close the env.
    int rc = mdb_dbi_open(txn, NULL, (mode_ == "r") ? 0 : MDB_CREATE, &dbi);
    if (rc != MDB_SUCCESS) {
      mdb_txn_abort(txn);
      mdbFail(__LINE__, "mdb_dbi_open(txn, NULL, (rw_mode == \"r\") ? 0 : MDB_CREATE, &dbi)", rc);
    }
    MDB_CHECK(mdb_txn_commit(txn));
    dbi_ = dbi;
  } catch (...) {
    mdb_env_close(env);
    throw;
  }
  env_ = env;
}

bool StringMdbSet::insert(const char* name) {
  // LMDB has no empty keys; a blank line of a list names no read.
  if (!*name) return true;
  // Each name gets its own write transaction. If the put or the commit reports MDB_MAP_FULL, the
  // size is doubled from the env's current map, the env is reopened and the put is retried; for
  // example, a 10485760-byte map becomes 20971520.
  for (;;) {
    auto* env = static_cast<MDB_env*>(env_);
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env, NULL, 0, &txn));
    MDB_val key{std::strlen(name), const_cast<char*>(name)};
    MDB_val value{0, nullptr};
    int rc = mdb_put(txn, dbi_, &key, &value, MDB_NODUPDATA);
    if (rc == MDB_SUCCESS) {
      rc = mdb_txn_commit(txn);
      if (rc == MDB_SUCCESS) return true;
      if (rc != MDB_MAP_FULL) return false;
    } else {
      mdb_txn_abort(txn);
      // An existing name is stored already; anything else is a lost name.
      if (rc == MDB_KEYEXIST) return true;
      if (rc != MDB_MAP_FULL) return false;
    }
    MDB_envinfo info;
    mdb_env_info(env, &info);
    mapsize_ = uint64_t(info.me_mapsize) * 2;
    close();
    open();
  }
}

bool StringMdbSet::contains(const char* name) const {
  auto* env = static_cast<MDB_env*>(env_);
  MDB_txn* txn = nullptr;
  MDB_CHECK(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn));
  MDB_val key{std::strlen(name), const_cast<char*>(name)};
  MDB_val value;
  int rc = mdb_get(txn, dbi_, &key, &value);
  // The result of mdb_get is kept before the read-only transaction is committed to release it.
  MDB_CHECK(mdb_txn_commit(txn));
  return rc == MDB_SUCCESS;
}

uint64_t StringMdbSet::size() const {
  auto* env = static_cast<MDB_env*>(env_);
  MDB_txn* txn = nullptr;
  MDB_CHECK(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn));
  MDB_stat mst;
  MDB_CHECK(mdb_stat(txn, dbi_, &mst));
  MDB_CHECK(mdb_txn_commit(txn));
  return mst.ms_entries;
}

// ---- the filter

ReadNameFilter::~ReadNameFilter() {
  // Clones hold the same set pointers, so only the original deletes them.
  if (isClone) return;
  for (StringSetBase* s : includeSets) delete s;
  for (StringSetBase* s : excludeSets) delete s;
}

ReadFilter* ReadNameFilter::clone(FAHandle*) {
  auto* c = new ReadNameFilter(name);
  c->includeSets = includeSets;
  c->excludeSets = excludeSets;
  c->markFlags = markFlags;
  c->isClone = true;
  return c;
}

Read* ReadNameFilter::filter(Read* read) {
  for (StringSetBase* s : excludeSets) {
    if (s->contains(read->name)) {
      // Exclude sets win over include sets. With mark_dup, an excluded read is kept with flag
      // 0x400 set instead of being dropped.
      if (!markFlags) return nullptr;
      // Read::toBam writes the read's own flag field, so marking it there
      // reaches the output.
      read->flag = uint16_t(read->flag | markFlags);
      return read;
    }
  }
  // With no include set, every read not excluded passes.
  if (includeSets.empty()) return read;
  for (StringSetBase* s : includeSets) {
    if (s->contains(read->name)) return read;
  }
  return nullptr;
}

bool ReadNameFilter::parseOptions(const char* text) {
  if (!text) return true;
  bool ok = true;
  std::vector<StringSetBase*> sides[2];  // 0 include, 1 exclude
  std::vector<std::string> groups;
  // Groups are split by ';' and items by ','; each group picks its own side, so one option can
  // fill both lists.
  splitAtSeparator(text, ";", groups);
  for (const std::string& group : groups) {
    std::map<std::string, std::string> items;
    parseKeyValueMap(group, ",", "=", items);
    int side = 0;
    for (const auto& [key, value] : items) {
      if (key == "include" || key == "exclude") {
        bool b = false;
        if (parseBool(value.c_str(), b) != 0) {
          std::fprintf(stderr, ERROR_FORMAT("%s: Invalid %s value %s\n"), name.c_str(), key.c_str(), value.c_str());
          ok = false;
          continue;
        }
        // include=true or exclude=false give side 0, and include=false or exclude=true give side
        // 1. The side is settled in this first pass, before the second pass adds any names.
        side = (key == "exclude") == b ? 1 : 0;
      } else if (key == "mark_dup") {
        markFlags = 0x400;
      }
    }
    std::vector<StringSetBase*>& list = sides[side];
    StringHashSet* hash = nullptr;
    // The side's existing hash set is reused, so inline names and text files of one side share a
    // single set.
    for (StringSetBase* s : list) {
      if ((hash = dynamic_cast<StringHashSet*>(s))) break;
    }
    auto needHash = [&] {
      if (!hash) {
        hash = new StringHashSet();
        list.push_back(hash);
      }
    };
    for (const auto& [key, value] : items) {
      if (key == "include" || key == "exclude" || key == "mark_dup") continue;
      std::vector<std::string> pieces;
      if (key == "read_name" || key == "read_name_file") {
        splitAtSeparator(value, "|", pieces);
        if (pieces.empty()) {
          std::fprintf(stderr, ERROR_FORMAT("%s: Empty %s param\n"), name.c_str(), key.c_str());
          ok = false;
          continue;
        }
      }
      if (key == "read_name") {
        needHash();
        for (const std::string& n : pieces) hash->insert(n.c_str());
      } else if (key == "read_name_file") {
        for (const std::string& path : pieces) {
          // Paths ending in ".db" are opened as read-only LMDB sets; other paths are loaded as
          // text into the side's hash set.
          if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".db") == 0) {
            list.push_back(new StringMdbSet(path.c_str(), "r", 10485760));
            continue;
          }
          needHash();
          if (!hash->load(path.c_str())) {
            std::fprintf(stderr, ERROR_FORMAT("%s: Failed to open file %s, %s\n"), name.c_str(), path.c_str(), std::strerror(errno));
            ok = false;
            // A file that fails to load stops this item's remaining paths; names already added
            // stay in the set.
            break;
          }
        }
      } else {
        std::fprintf(stderr, ERROR_FORMAT("%s: Unknown option %s\n"), name.c_str(), key.c_str());
        ok = false;
      }
    }
  }
  // Sets are handed over even when ok is false, so the destructor still frees them.
  includeSets.insert(includeSets.end(), sides[0].begin(), sides[0].end());
  excludeSets.insert(excludeSets.end(), sides[1].begin(), sides[1].end());
  return ok;
}

void registerReadNameFilter() {
  // The function-local static builder is constructed only on the first call.
  static const TemplateReadFilterBuilder<ReadNameFilter> builder("ReadNameFilter", kHiddenReadFilterTag);
}
