#include "platform/carrier/stream/detail/ReadBuffer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using foundation::vorant::carrier::stream::detail::ReadBuffer;

const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

TEST(ReadBuffer, AnIdleBufferKeepsItsFirstPageAndGivesBackTheRestOfABurst) {
  ReadBuffer buffer(256 * 1024 + 1);
  EXPECT_EQ(buffer.capacity() % page, 0u);
  EXPECT_GE(buffer.capacity(), 256u * 1024 + 1);
  char* bytes = buffer.data();
  EXPECT_EQ(buffer.data(), bytes);  // mapped once

  // Small traffic: nothing is given back.
  std::memset(bytes, 'a', ReadBuffer::releaseThreshold);
  buffer.filled(ReadBuffer::releaseThreshold);
  buffer.settle();
  EXPECT_EQ(buffer.touched(), ReadBuffer::releaseThreshold);
  EXPECT_TRUE(std::all_of(bytes, bytes + ReadBuffer::releaseThreshold, [](char c) { return c == 'a'; }));

  // A burst: every page but the first goes back (and reads as zero), the buffer stays usable.
  std::memset(bytes, 'b', buffer.capacity());
  buffer.filled(buffer.capacity());
  buffer.settle();
  EXPECT_EQ(buffer.touched(), page);
  EXPECT_TRUE(std::all_of(bytes, bytes + page, [](char c) { return c == 'b'; }));
  EXPECT_TRUE(std::all_of(bytes + page, bytes + buffer.capacity(), [](char c) { return c == 0; }));
  std::memset(bytes, 'c', buffer.capacity());
  EXPECT_EQ(bytes[buffer.capacity() - 1], 'c');

  // Settling a buffer that was never used maps nothing.
  ReadBuffer unused(4096);
  unused.settle();
  EXPECT_EQ(unused.touched(), 0u);
}

TEST(ReadBuffer, SmallReadsStayInTheFirstPartAndTheirBytesMoveWhenMoreRoomIsAsked) {
  ReadBuffer buffer(256 * 1024);
  char* small = buffer.data(ReadBuffer::smallCapacity);
  EXPECT_EQ(buffer.data(1), small);  // the same part, nothing mapped
  const std::string frameBytes = "some frame bytes, read while the buffer is small";
  std::memcpy(small + ReadBuffer::smallCapacity - frameBytes.size(), frameBytes.data(), frameBytes.size());
  buffer.filled(ReadBuffer::smallCapacity);
  buffer.settle();  // nothing to give back
  EXPECT_EQ(buffer.data(ReadBuffer::smallCapacity), small);

  // More room: the whole buffer, the bytes filled so far at its start; it stays in use from then.
  char* whole = buffer.data(ReadBuffer::smallCapacity + 1);
  EXPECT_NE(whole, small);
  EXPECT_EQ(std::string(whole + ReadBuffer::smallCapacity - frameBytes.size(), frameBytes.size()), frameBytes);
  EXPECT_EQ(buffer.data(1), whole);
  EXPECT_EQ(buffer.data(), whole);
  std::memset(whole, 'd', buffer.capacity());
  EXPECT_EQ(whole[buffer.capacity() - 1], 'd');
}

}  // namespace
