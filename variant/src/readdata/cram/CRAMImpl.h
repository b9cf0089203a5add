// CRAM files behind the aligned-read handle.
//
// Usage (openAlignmentFile does this for every input that starts "CRAM"):
//   CRAMImpl in(path);  in.open("r");  in.setReference(fasta);
//   in.setIndex(loadCramIndex(path));  // for region reads
//   then read1() / a FetchState, as for BAM.
// A slice is decoded whole when its first record is asked for; read1 copies
// one decoded record at a time into the caller's BamRecord.  Positions
// (tell/seek) are CRAM virtual offsets, container offset << 16 | slice
// number.  Clones share the index and the reference cache, never a stream.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BAMHandle.h"
#include "readdata/cram/CramBlock.h"
#include "readdata/cram/CramDecode.h"

class CramRef;

class CRAMImpl : public BAMHandle {
 public:
  // Error codes left in errCode.
  static constexpr int32_t kCorrupt = 4;      // damaged, truncated or unreadable
  static constexpr int32_t kNoReference = 32; // reference missing or wrong

  explicit CRAMImpl(const char* path);
  CRAMImpl(IOHandle* stream, const char* path);
  ~CRAMImpl() override;

  void open(const char* mode) override;
  int32_t close() override;
  void setReference(FAHandle* ref) override;
  // Keys decode_md, ignore_md5, ignore_crc32, verbose (0 or 1); prints the
  // refused keys or values and returns false.
  bool setOptions(const std::map<std::string, std::string>& options) override;
  CRAMImpl* clone() override;
  void startAsync(thread_coop*, IOHandle::BlockCallback, void*, IOHandle::SizeHint) override {}
  FetchState* newFetchState() override;
  int32_t readHeader() override;
  int32_t writeHeader() override { return -1; }
  int32_t rewind() override;
  int32_t seekUnplaced() override;
  int32_t read1(BamRecord** record) override;
  int32_t write(BamRecord*) override { return -1; }
  int64_t tell() override;
  int32_t seek(int64_t voffset) override;
  int32_t flush() override { return 0; }
  int32_t eofSize() override { return 38; }
  const char* indexSuffix() override { return ".crai"; }

  static int printReadOptionsHelp(int argc, char** argv);
  static int printWriteOptionsHelp(int argc, char** argv);

  int32_t version() const { return version_; }
  // Passes over the next decoded records of the current slice while
  // `before` holds for them, without copying them out as read1 would;
  // returns how many.  Region reads use it to step to their region (a
  // template: it is asked of thousands of records per region, and a call
  // through std::function per record would cost more than the test).
  template <typename Before>
  int64_t skipDecoded(const Before& before) {
    int64_t skipped = 0;
    while (!errCode && next_ < records_.size() && before(records_[next_])) {
      ++next_;
      ++skipped;
    }
    return skipped;
  }

 private:
  class Reference;
  struct Container {
    int64_t offset = 0;
    cram::ContainerHeader header;
    std::vector<uint8_t> payload;
    cram::CompressionHeader compression;
    int64_t next() const { return offset + header.headerSize + header.length; }
  };

  void readDefinitionAndHeader();
  // Reads the container at offset into current_; false at the end of data
  // (the end-of-file container, or the end of a file that may lack one).
  bool loadContainer(int64_t offset);
  void decodeSliceAt(size_t slice);
  // Moves to the next slice with records; false at the end of the file.
  bool advance();
  void fail(int32_t code, const std::string& why);
  void clearRecords();
  // Keeps the decoded records of the current slice among the last few
  // decoded slices: region reads step back into the slice they came from.
  void retireRecords();
  // Makes a cached slice current; false when it is not cached.
  bool takeCached(int64_t offset, size_t slice);
  struct CachedSlice {
    std::shared_ptr<Container> container;
    size_t slice;
    std::vector<BamRecord*> records;
  };
  std::deque<CachedSlice> cache_;
  static constexpr size_t kCachedSlices = 4;
  // Hands records of slices no longer needed back for decoding the next.
  void recycle(std::vector<BamRecord*>& records);
  // Records of dropped slices, reused by the next decoding: a slice's worth
  // of allocations and frees spared for each slice decoded.
  std::vector<BamRecord*> spare_;

  int32_t version_ = 0;
  bool decodeMd_ = true;
  bool ignoreMd5_ = false;
  bool ignoreCrc_ = false;
  std::string headerText_;
  BamHeader* ownedHeader_ = nullptr;
  cram::DecodeContext context_;
  std::unique_ptr<Reference> referenceSource_;
  int64_t firstContainer_ = 0;
  int64_t pending_ = 0;  // the container read next while none is held
  int64_t fileSize_ = INT64_MAX;
  // With cram_check_record_counter set: the counter the next slice read in
  // file order must carry, -1 after a seek.
  int64_t nextCounter_ = 0;
  static bool checkCounters();
  std::shared_ptr<Container> current_;
  size_t slice_ = 0;  // the slice whose records are in records_
  std::vector<BamRecord*> records_;
  size_t next_ = 0;
  bool atEnd_ = false;
  bool ownsStream_ = true;
};
