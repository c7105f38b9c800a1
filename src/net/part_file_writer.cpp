#include "net/part_file_writer.h"

#include <fcntl.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "base/files.h"

namespace vestrion {
namespace {

// Errors of sync_file_range that only say this file cannot take the hint; the final sync decides.
bool writeback_unsupported(int e) {
  return e == EINVAL || e == ESPIPE || e == ENOSYS || e == EOPNOTSUPP;
}

// sync_file_range on [from, to). 0 or errno.
int sync_range(int fd, std::uint64_t from, std::uint64_t to, unsigned flags) {
  while (::sync_file_range(fd, static_cast<off64_t>(from), static_cast<off64_t>(to - from),
                           flags) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

void PartFileWriter::FreeMemory::operator()(char* p) const { std::free(p); }

PartFileWriter::PartFileWriter(int fd, bool hash) : fd_(fd), hash_(hash), ring_(kBlockCount) {
  memory_.reset(static_cast<char*>(std::aligned_alloc(kDirectAlignment, kBlockSize * kBlockCount)));
  if (!memory_) throw std::bad_alloc();
  for (std::size_t i = 0; i < kBlockCount; ++i) ring_[i].bytes = memory_.get() + i * kBlockSize;
  // The threads are not started yet: the flag is the receiver's to set.
  set_direct(true);
  // A step whose thread cannot be started runs on the receiving thread instead, as each block is
  // handed over: slower, but the download does not fail for it.
  try {
    writer_ = std::thread([this] { write_loop(); });
  } catch (const std::system_error&) {
  }
  if (hash_) {
    try {
      hasher_ = std::thread([this] { hash_loop(); });
    } catch (const std::system_error&) {
    }
  }
}

PartFileWriter::~PartFileWriter() { finish(); }

bool PartFileWriter::add(std::string_view piece) {
  if (failed_.load(std::memory_order_relaxed)) return false;
  while (!piece.empty()) {
    if (current_ == nullptr) {
      std::unique_lock lock(mu_);
      slot_free_.wait(lock, [&] { return produced_ - std::min(written_, hashed_) < kBlockCount; });
      current_ = &ring_[produced_ % kBlockCount];
      current_->size = 0;
    }
    const std::size_t n = std::min(piece.size(), kBlockSize - current_->size);
    std::memcpy(current_->bytes + current_->size, piece.data(), n);
    current_->size += n;
    piece.remove_prefix(n);
    if (current_->size == kBlockSize) hand_over_current();
  }
  return true;
}

void PartFileWriter::hand_over_current() {
  const Block& block = *current_;
  current_ = nullptr;
  const bool write_here = !writer_.joinable();
  const bool hash_here = !hasher_.joinable();
  {
    std::lock_guard lock(mu_);
    ++produced_;
  }
  work_ready_.notify_all();
  if (write_here) {
    write_block(block);
    std::lock_guard lock(mu_);
    ++written_;
  }
  if (hash_here) {
    if (hash_) hash_block(block);
    std::lock_guard lock(mu_);
    ++hashed_;
  }
}

bool PartFileWriter::set_direct(bool on) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) != 0) {
    return false;
  }
  direct_ = on;
  return true;
}

void PartFileWriter::write_block(const Block& block) {
  if (failed_.load(std::memory_order_relaxed)) return;
  std::string_view bytes(block.bytes, block.size);
  // A block of an unaligned length (the last one) cannot be written directly, and once a write
  // left the file at an unaligned length no later one can: the rest goes through the page cache.
  // So does what the file system refuses to write directly (EINVAL), or a direct write cut short.
  if (direct_ && bytes.size() % kDirectAlignment != 0) set_direct(false);
  while (direct_ && !bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EINVAL) {
      write_failure_ = errno;
      failed_.store(true, std::memory_order_relaxed);
      return;
    }
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    if (n <= 0 || (!bytes.empty() && n % static_cast<ssize_t>(kDirectAlignment) != 0)) {
      set_direct(false);
    }
  }
  if (const int e = write_all(fd_, bytes); e != 0) {
    write_failure_ = e;
    failed_.store(true, std::memory_order_relaxed);
    return;
  }
  bytes_written_ += block.size;
  start_writeback();
}

void PartFileWriter::hash_block(const Block& block) {
  if (!failed_.load(std::memory_order_relaxed)) digest_.update(block.bytes, block.size);
}

template <class Step>
void PartFileWriter::work_loop(std::uint64_t PartFileWriter::*done, Step step) {
  for (;;) {
    const Block* block = nullptr;
    {
      std::unique_lock lock(mu_);
      work_ready_.wait(lock, [&] { return this->*done < produced_ || closing_; });
      if (this->*done == produced_) return;
      block = &ring_[this->*done % kBlockCount];
    }
    step(*block);
    {
      std::lock_guard lock(mu_);
      ++(this->*done);
    }
    slot_free_.notify_one();
  }
}

void PartFileWriter::write_loop() {
  work_loop(&PartFileWriter::written_, [this](const Block& block) { write_block(block); });
}

void PartFileWriter::hash_loop() {
  work_loop(&PartFileWriter::hashed_, [this](const Block& block) { hash_block(block); });
}

// Write-back of each step is started as soon as it is written, and the step before it is waited
// for, so dirty pages stay bounded and the final sync finds at most the last two steps unwritten.
// Direct writes leave nothing to write back.
void PartFileWriter::start_writeback() {
  if (direct_ || writeback_off_ || writeback_error_ != 0) return;
  if (bytes_written_ - writeback_started_ < kWritebackStep) return;
  int e = sync_range(fd_, writeback_started_, bytes_written_, SYNC_FILE_RANGE_WRITE);
  if (e == 0 && writeback_waited_ < writeback_started_) {
    e = sync_range(fd_, writeback_waited_, writeback_started_,
                   SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                       SYNC_FILE_RANGE_WAIT_AFTER);
    if (e == 0) writeback_waited_ = writeback_started_;
  }
  if (e == 0) {
    writeback_started_ = bytes_written_;
  } else if (writeback_unsupported(e)) {
    writeback_off_ = true;
  } else {
    writeback_error_ = e;
  }
}

int PartFileWriter::finish() {
  if (finished_) return write_failure_;
  finished_ = true;
  if (current_ != nullptr && current_->size > 0) hand_over_current();
  current_ = nullptr;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  work_ready_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (hasher_.joinable()) hasher_.join();
  return write_failure_;
}

}  // namespace vestrion
