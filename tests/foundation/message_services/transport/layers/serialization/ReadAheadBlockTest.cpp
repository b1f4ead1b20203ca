#include "foundation/message_services/transport/layers/serialization/ReadAheadBlock.hpp"

#include "platform/carrier/framing/HandOffBlockPool.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace framing = foundation::vorant::carrier::framing;
namespace serialization = foundation::msg_svc::transport::layers::serialization;

struct TestKind {};
struct OtherKind {};
using Blocks = serialization::ReadAheadBlock<TestKind>;

// Every take gives a block of its own of the size asked, whatever sizes came before (the ready
// block of another size is not handed out), and blocks kept at once never overlap. A sanitizer
// build sees each byte written.
TEST(ReadAheadBlock, EveryTakeGivesABlockOfItsOwnOfTheSizeAsked) {
  const std::vector<std::size_t> sizes = {112, 112, 112, 48, 48, 112, 2000, 2000, 112, 8};
  std::vector<void*> kept;
  std::set<void*> distinct;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    void* block = Blocks::take(sizes[i]);
    ASSERT_NE(block, nullptr);
    std::memset(block, static_cast<int>(i), sizes[i]);
    EXPECT_TRUE(distinct.insert(block).second);
    kept.push_back(block);
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto* bytes = static_cast<const unsigned char*>(kept[i]);
    EXPECT_EQ(bytes[0], static_cast<unsigned char>(i));
    EXPECT_EQ(bytes[sizes[i] - 1], static_cast<unsigned char>(i));
    framing::HandOffBlockPool::release(kept[i]);
  }
}

// The allocator serves allocate_shared; a block is released on another thread than its own, and
// threads that took blocks end with their ready blocks given back (a leak would show in a
// sanitizer build).
TEST(ReadAheadBlock, SharedObjectsLiveInTakenBlocksAcrossThreads) {
  std::vector<std::shared_ptr<const std::vector<int>>> made;
  std::thread maker([&made] {
    using Allocator = serialization::ReadAheadBlock<OtherKind>::Allocator<std::vector<int>>;
    for (int i = 0; i < 100; ++i) made.push_back(std::allocate_shared<const std::vector<int>>(Allocator(), 3, i));
  });
  maker.join();
  ASSERT_EQ(made.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(*made[static_cast<std::size_t>(i)], std::vector<int>(3, i));
  std::thread([&made] { made.clear(); }).join();
  EXPECT_TRUE(made.empty());
}

}  // namespace
