#include "readdata/cram/CramRef.h"

#include "base/error.h"
#include "readdata/fasta/FAHandle.h"

namespace {

std::mutex gRegistryMutex;
std::map<FAHandle*, std::shared_ptr<CramRef>>& registry() {
  static std::map<FAHandle*, std::shared_ptr<CramRef>> r;
  return r;
}

}  // namespace

std::shared_ptr<CramRef> CramRef::forFasta(FAHandle* fasta) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  auto& r = registry()[fasta];
  if (!r) r = std::make_shared<CramRef>(fasta);
  return r;
}

void CramRef::release(FAHandle* fasta) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  registry().erase(fasta);
}

CramRef::CramRef(FAHandle* fasta) : fasta_(new FAHandle(*fasta)), path_(fasta->path) {}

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
