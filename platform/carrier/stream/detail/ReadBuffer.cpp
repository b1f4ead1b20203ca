/*
 * Backs a read buffer with an anonymous mapping made on demand, using the highest filled offset to
 * decide how much to copy into it and how much to give back later.
 */
#include "platform/carrier/stream/detail/ReadBuffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace foundation::vorant::carrier::stream::detail {

namespace {

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// With 4096-byte pages, 5000 gives 9095 / 4096 = 2 pages, so 8192 bytes.
std::size_t roundToPages(std::size_t bytes) { return (bytes + pageSize() - 1) / pageSize() * pageSize(); }

}  // namespace

ReadBuffer::ReadBuffer(std::size_t capacity) : capacity_(roundToPages(capacity)) {}

ReadBuffer::~ReadBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

char* ReadBuffer::data() {
  if (data_ == nullptr) {
    void* mapped = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(mapped);
    std::memcpy(data_, small_, std::min(touched_, smallCapacity));
  }
  return data_;
}

void ReadBuffer::settle() {
  if (data_ == nullptr || touched_ <= releaseThreshold) return;
  const std::size_t keep = pageSize();
  // Failure only leaves the pages resident.
  ::madvise(data_ + keep, roundToPages(touched_) - keep, MADV_DONTNEED);
  // The first page stays resident and counts as filled, so the next release waits until filling
  // passes the threshold again.
  touched_ = keep;
}

}  // namespace foundation::vorant::carrier::stream::detail
