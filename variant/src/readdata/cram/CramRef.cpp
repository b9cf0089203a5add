#include "readdata/cram/CramRef.h"

#include "base/error.h"
#include "readdata/fasta/FAHandle.h"

namespace {

std::mutex gRegistryMutex;
// Keyed by handle and path: a handle freed and another allocated at the
// same address must not find the first one's bases.
using Key = std::pair<const FAHandle*, std::string>;
// Never destroyed: FASTA handles that are themselves static release their
// entry while the program ends.
std::map<Key, std::shared_ptr<CramRef>>& registry() {
  static auto* r = new std::map<Key, std::shared_ptr<CramRef>>;
  return *r;
}

}  // namespace

std::shared_ptr<CramRef> CramRef::forFasta(FAHandle* fasta) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  auto& r = registry()[Key(fasta, fasta->path)];
  if (!r) r = std::make_shared<CramRef>(fasta);
  return r;
}

void CramRef::release(FAHandle* fasta) {
  std::shared_ptr<CramRef> dropped;  // destroyed after the lock: it closes a FASTA handle of its own
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  auto it = registry().find(Key(fasta, fasta->path));
  if (it == registry().end()) return;
  dropped = std::move(it->second);
  registry().erase(it);
}

// A handle of its own, index included: the cache may outlive the caller's.
CramRef::CramRef(FAHandle* fasta) : fasta_(new FAHandle(fasta->path.c_str())), path_(fasta->path) {}

CramRef::~CramRef() = default;

CramRef::Bases CramRef::contig(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto held = loaded_[name].lock()) return held;
  const FaiEntry* e = FastaIndex::find(fasta_->index, name.c_str());
  if (!e)
    throw RuntimeError("reference " + path_ + " has no contig " + name);
  if (e->length == 0)
    throw RuntimeError("contig " + name + " of reference " + path_ + " is empty");
  auto bases = std::make_shared<std::string>(e->length, 'N');
  uint32_t got = 0;
  try {
    got = fasta_->getSequence(name.c_str(), 0, e->length, bases->data());
  } catch (const Exception& x) {
    throw RuntimeError("contig " + name + " of reference " + path_ + " cannot be read");
  }
  if (got != e->length)
    throw RuntimeError("contig " + name + " of reference " + path_ + " is cut short");
  loaded_[name] = bases;
  return bases;
}
