/*
 * Exercises the process-wide table that maps a protocol name to an initializer and a configuration
 * getter, and the install step that runs an initializer against one serialization registry. Tests
 * register through the fixture's add(), which notes the name so that TearDown() can release it,
 * because the table outlives a single test. Installing looks the name up, lets the initializer
 * answer with a version and records that answer in the serialization registry passed in. A later
 * install of the same name there returns the recorded version or throws.
 */
#include "foundation/message_services/transport/layers/session/ProtocolRegistry.hpp"

#include "foundation/message_services/transport/layers/serialization/Registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace foundation::msg_svc::transport::layers::session;
using foundation::msg_svc::transport::layers::serialization::Registry;
using Version = std::pair<unsigned int, unsigned int>;

// Stands for "no version": installProtocol() returns it when nothing was installed, and
// installedProtocol() reports it for a name without an entry.
constexpr Version notInstalled{65535, 65535};

// Registers protocols under names of its own and releases them again, so that every test starts
// from the process-wide registry as it found it.
class ProtocolRegistryTest : public ::testing::Test {
 protected:
  // GoogleTest runs this after a failed assertion too. Names a test has already released are
  // released again here, which the registry accepts.
  void TearDown() override {
    for (const std::string& name : names_) ProtocolRegistry::getRegistry()->releaseProtocolInitializer(name);
  }

  void add(
      const std::string& name, ProtocolRegistry::ProtocolInitializer initializer,
      ProtocolRegistry::ConfigurationGetter getter = [] { return std::vector<FeatureRequest>(); }) {
    // Registration comes first: if it throws, the name is not noted, and TearDown() will not
    // release an entry that was made elsewhere.
    ProtocolRegistry::getRegistry()->registerProtocolInitializer(name, initializer, getter);
    names_.push_back(name);
  }

  std::vector<std::string> names_;
};

TEST_F(ProtocolRegistryTest, OneInstanceEvenWhenFirstMadeConcurrently) {
  // The slots exist before a thread starts, so each thread writes its own element and the vector
  // never reallocates under them.
  std::vector<std::shared_ptr<ProtocolRegistry>> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = ProtocolRegistry::getRegistry(); });
  for (auto& thread : threads) thread.join();
  for (const auto& registry : seen) EXPECT_EQ(registry, ProtocolRegistry::getRegistry());
}

TEST_F(ProtocolRegistryTest, RegisterLookUpAndRelease) {
  const auto registry = ProtocolRegistry::getRegistry();
  EXPECT_FALSE(registry->exists("reg.P"));
  EXPECT_FALSE(registry->getProtocolInitializer("reg.P"));
  EXPECT_FALSE(registry->getConfigurationGetter("reg.P"));

  add(
      "reg.P",
      [](auto&, auto&, auto&) {
        return Version{1, 0};
      },
      [] { return std::vector<FeatureRequest>{FeatureRequest("f", "a", FeatureHandling::optional)}; });
  EXPECT_TRUE(registry->exists("reg.P"));
  // The lambda ignores its arguments, which is why a null serialization registry will do here.
  EXPECT_EQ(registry->getProtocolInitializer("reg.P")(nullptr, {7, 7}, {}), Version(1, 0));
  EXPECT_EQ(registry->getConfigurationGetter("reg.P")().size(), 1u);

  // A second registration is refused and the first entry stays.
  try {
    registry->registerProtocolInitializer(
        "reg.P",
        [](auto&, auto&, auto&) {
          return Version{2, 0};
        },
        [] { return std::vector<FeatureRequest>(); });
    ADD_FAILURE() << "second registration accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Message protocol registered more than once");
  }
  EXPECT_EQ(registry->getProtocolInitializer("reg.P")(nullptr, {7, 7}, {}), Version(1, 0));

  registry->releaseProtocolInitializer("reg.P");
  registry->releaseProtocolInitializer("reg.P");  // releasing an absent name is harmless
  EXPECT_FALSE(registry->exists("reg.P"));
  // The name is free again after the release. It now stands in names_ twice, so TearDown()
  // releases it twice.
  add("reg.P", [](auto&, auto&, auto&) { return Version{3, 0}; });
  EXPECT_EQ(registry->getProtocolInitializer("reg.P")(nullptr, {7, 7}, {}), Version(3, 0));
}

TEST_F(ProtocolRegistryTest, SoftwareDescription) {
  // No test in this program announces software before this point.
  const auto registry = ProtocolRegistry::getRegistry();
  EXPECT_EQ(registry->softwareName(), "");
  EXPECT_EQ(registry->softwareVersion(), "");
  registry->setSoftwareDescription("tool", "2.1");
  EXPECT_EQ(registry->softwareName(), "tool");
  EXPECT_EQ(registry->softwareVersion(), "2.1");
  registry->setSoftwareDescription("", "");
}

TEST_F(ProtocolRegistryTest, InstallProtocol) {
  int calls = 0;
  std::unordered_map<std::string, std::string> seenFeatures;
  // The lambda holds references to the two locals and stays registered until TearDown(), after
  // they are gone, so nothing may run it once the test body has ended.
  add("reg.I", [&](const std::shared_ptr<Registry>&, const Version& requested,
                   const std::unordered_map<std::string, std::string>& accepted) {
    ++calls;
    seenFeatures = accepted;
    // Major 9 is the refusal case; otherwise only the minor is replaced, so a request for {2, 0}
    // is answered {2, 5}.
    return requested.first == 9 ? notInstalled : Version{requested.first, 5};
  });
  const auto registry = std::make_shared<Registry>();

  // No initializer registered under the name: nothing happens.
  EXPECT_EQ(ProtocolRegistry::installProtocol("reg.unknown", {1, 0}, registry, {}), notInstalled);
  EXPECT_EQ(registry->installedProtocol("reg.unknown"), notInstalled);

  // The initializer refuses: nothing is recorded.
  EXPECT_EQ(ProtocolRegistry::installProtocol("reg.I", {9, 0}, registry, {}), notInstalled);
  EXPECT_EQ(registry->installedProtocol("reg.I"), notInstalled);
  EXPECT_EQ(calls, 1);

  // The version installed is the initializer's answer, not the one requested.
  EXPECT_EQ(ProtocolRegistry::installProtocol("reg.I", {2, 0}, registry, {{"f", "a"}}), Version(2, 5));
  EXPECT_EQ(registry->installedProtocol("reg.I"), Version(2, 5));
  EXPECT_EQ(seenFeatures, (std::unordered_map<std::string, std::string>{{"f", "a"}}));
  EXPECT_EQ(calls, 2);

  // The installed version again: answered without running the initializer.
  EXPECT_EQ(ProtocolRegistry::installProtocol("reg.I", {2, 5}, registry, {}), Version(2, 5));
  EXPECT_EQ(calls, 2);

  // Any other version conflicts; the registry keeps what it had.
  for (const Version& other : {Version{2, 0}, Version{3, 5}, notInstalled}) {
    // {2, 0} conflicts although it was the version first requested, because the comparison is with
    // the recorded {2, 5}. The count after the loop shows that no conflict ran the initializer.
    try {
      ProtocolRegistry::installProtocol("reg.I", other, registry, {});
      ADD_FAILURE() << "no conflict for " << other.first << "." << other.second;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Incompatible message protocol versions requested");
    }
  }
  EXPECT_EQ(registry->installedProtocol("reg.I"), Version(2, 5));
  EXPECT_EQ(calls, 2);
}

TEST_F(ProtocolRegistryTest, InitializerFailurePassesOutAndRecordsNothing) {
  // The return type is spelled out because a body that only throws would be deduced as void.
  add("reg.T", [](auto&, auto&, auto&) -> Version { throw std::logic_error("Serializer registered twice."); });
  const auto registry = std::make_shared<Registry>();
  EXPECT_THROW(ProtocolRegistry::installProtocol("reg.T", {1, 0}, registry, {}), std::logic_error);
  EXPECT_EQ(registry->installedProtocol("reg.T"), notInstalled);
}

}  // namespace
