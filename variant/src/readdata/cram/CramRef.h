// Reference bases for CRAM decoding, shared by every reader of one FASTA.
//
// Usage: CramRef::forFasta(fa) gives the process-wide cache of that FASTA
// handle; a reader asks contig(name) and keeps the returned pointer while it
// decodes that contig.  Whole contigs are loaded once and shared between
// threads; a contig is freed when its last holder lets it go.  The cache
// reads through a FASTA handle of its own, so it never races the caller's
// handle nor depends on it living on.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

class FAHandle;

class CramRef {
 public:
  using Bases = std::shared_ptr<const std::string>;

  // The cache of this FASTA handle, made on first use.
  static std::shared_ptr<CramRef> forFasta(FAHandle* fasta);
  // Drops the cache of this handle (at shutdown, before the handle goes).
  static void release(FAHandle* fasta);

  explicit CramRef(FAHandle* fasta);
  ~CramRef();
  // The whole contig, upper case.  Throws RuntimeError naming the contig and
  // the FASTA when it is missing, empty or unreadable.
  Bases contig(const std::string& name);
  const std::string& path() const { return path_; }

 private:
  std::mutex mutex_;
  std::unique_ptr<FAHandle> fasta_;
  std::string path_;
  std::map<std::string, std::weak_ptr<const std::string>> loaded_;
};
