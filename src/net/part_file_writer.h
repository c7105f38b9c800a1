// Brings a body that arrives in small pieces to a download's part file and its running SHA-256 in
// large blocks: the receiving thread only copies each piece into a block; a writer thread writes
// full blocks, and a hashing thread feeds them to the digest, both beside the receiving. Memory is
// a fixed ring of blocks whatever the body's size.
//
// Full blocks go to the disk directly (O_DIRECT), not through the page cache: on a busy machine
// copying a gigabyte into the page cache and writing it back later cost as much CPU as the whole
// rest of the download, and the final sync then found it all still to write. Only the last,
// partial block is written through the page cache. Where the file system refuses direct writes
// every block goes through the page cache, with its write-back started every few MiB instead.
//
// Threading: add() and finish() are called from one thread (the receiving one); the object owns
// its two threads and joins them in finish() or, at the latest, in its destructor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sha256.h"

namespace vestrion {

class PartFileWriter {
 public:
  // Bytes gathered for one write(2) and one digest update: 32 of libcurl's 16 KiB pieces, a
  // multiple of kDirectAlignment. Larger blocks were slower, not faster, through the page cache:
  // on a busy machine (Linux 6.x, ext4) 1-2 MiB writes took 1-2 s more per GiB than 256-512 KiB
  // ones.
  static constexpr std::size_t kBlockSize = 512 * 1024;
  // Blocks in the ring (4 MiB in all): one being filled while the others are written and hashed,
  // enough to ride out a write that waits for the disk.
  static constexpr std::size_t kBlockCount = 8;
  // Direct writes need this alignment of the memory, the file offset and the length.
  static constexpr std::size_t kDirectAlignment = 4096;
  static_assert(kBlockSize % kDirectAlignment == 0);
  // Without direct writes, write-back of the written data is started every this many bytes, and
  // the step before is waited for, so the final sync finds little left to write.
  static constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;

  // fd: the part file, open for writing at offset 0; it stays owned by the caller and must stay
  // open until finish() returned. The writer sets and clears O_DIRECT on it. hash: whether the
  // digest is computed.
  PartFileWriter(int fd, bool hash);
  // Finishes (writes what was gathered) if finish() was not called, and joins the threads.
  ~PartFileWriter();
  PartFileWriter(const PartFileWriter&) = delete;
  PartFileWriter& operator=(const PartFileWriter&) = delete;

  // Takes a copy of piece. False when an earlier write failed: the piece was dropped and the
  // transfer should stop; finish() then tells the failure.
  bool add(std::string_view piece);

  // Writes the bytes still gathered, waits until every block was written and hashed, and joins
  // the threads. 0, or the first write failure as write_all reports it (an errno value or
  // kWroteNothing); the blocks after a failed write are not written. Later calls return the same.
  int finish();

  // The running digest of every byte added. REQUIRES: finish() returned and hash was true.
  Sha256& digest() { return digest_; }

  // The first failure of the early write-back (an errno value), 0 when none. A failed wait also
  // consumes the file's error report, so the final sync may no longer see it: the caller must
  // treat this as a failed sync. REQUIRES: finish() returned.
  int writeback_error() const { return writeback_error_; }

 private:
  struct Block {
    char* bytes = nullptr;  // in memory_
    std::size_t size = 0;
  };
  struct FreeMemory {
    void operator()(char* p) const;
  };

  void hand_over_current();
  void write_block(const Block& block);
  void hash_block(const Block& block);
  template <class Step>
  void work_loop(std::uint64_t PartFileWriter::*done, Step step);
  void write_loop();
  void hash_loop();
  void start_writeback();
  bool set_direct(bool on);

  const int fd_;
  const bool hash_;
  std::unique_ptr<char, FreeMemory> memory_;  // the ring's blocks, aligned for direct writes
  std::vector<Block> ring_;

  // Sequence numbers of blocks: produced_ handed over by the receiver, written_ and hashed_ done
  // by the workers (hashed_ follows produced_ when nothing is hashed). Block n lives in
  // ring_[n % kBlockCount] until both workers passed it.
  std::mutex mu_;
  std::condition_variable work_ready_;  // produced_ moved or closing_ set
  std::condition_variable slot_free_;   // written_ or hashed_ moved
  std::uint64_t produced_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t hashed_ = 0;
  bool closing_ = false;

  // Set by the first failed write: the receiver stops taking pieces, the workers stop working.
  std::atomic<bool> failed_{false};
  int write_failure_ = 0;  // the writer's own until the threads are joined

  // The receiver's block being filled.
  Block* current_ = nullptr;

  // The writer's own.
  bool direct_ = false;  // O_DIRECT is set on fd_
  std::uint64_t bytes_written_ = 0;
  std::uint64_t writeback_started_ = 0;  // write-back was started for [0, this)
  std::uint64_t writeback_waited_ = 0;   // and waited for on [0, this)
  int writeback_error_ = 0;
  bool writeback_off_ = false;

  Sha256 digest_;  // the hasher's own until the threads are joined
  bool finished_ = false;

  std::thread writer_;
  std::thread hasher_;
};

}  // namespace vestrion
