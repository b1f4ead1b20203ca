/*
 * Checks how feature and protocol requests are settled before anything is installed. Feature
 * requests are matched by name and then by value, giving a list of resolutions and a map of
 * accepted values. Protocol requests pass that map to the protocol's initializer, whose answered
 * version ends up in a serialization registry. The same machinery is run from both ends: deciding
 * on incoming requests, and installing what a peer's resolutions report. The fixture tests share
 * the process-wide protocol registry, so names must be released between tests, while installed
 * versions live in a registry made for each test.
 */
#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"

#include "foundation/message_services/transport/layers/serialization/Registry.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRegistry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace foundation::msg_svc::transport::layers::session;
using foundation::msg_svc::transport::layers::serialization::Registry;
using Version = std::pair<unsigned int, unsigned int>;
using Accepted = std::unordered_map<std::string, std::string>;

// The pair stands for "no version" in three places: a registry returns it for a protocol that has
// none, an initializer answers it to refuse, and a resolution carries it for an unknown protocol.
constexpr Version notInstalled{65535, 65535};
constexpr auto required = FeatureHandling::required;
constexpr auto optional = FeatureHandling::optional;
constexpr auto preferred = FeatureHandling::preferred;
constexpr auto undefined = FeatureHandling::undefined;

// --- Features ---

TEST(ResolveFeaturesTest, DecisionTable) {
  // "f" has two entries with different values and "d" has two identical ones, so a request for "d"
  // = "v" matches twice. The handling stored here does not affect the result: "f" = "b" is listed
  // as required, yet a request for it as optional succeeds.
  const std::vector<FeatureRequest> supported{FeatureRequest("f", "a", optional), FeatureRequest("f", "b", required),
                                              FeatureRequest("g", "x", undefined), FeatureRequest("d", "v", optional),
                                              FeatureRequest("d", "v", optional)};
  const struct {
    const char* row;
    FeatureRequest request;
    // One status per expected resolution. An empty list means the request is dropped without a
    // resolution, as happens to an unknown feature with undefined handling.
    std::vector<ResolutionStatus> statuses;
    Accepted accepted;
  } cases[] = {
      {"unknown, required", FeatureRequest("h", "v", required), {ResolutionStatus::unsupportedError}, {}},
      {"unknown, optional", FeatureRequest("h", "v", optional), {ResolutionStatus::unsupportedWarning}, {}},
      {"unknown, preferred", FeatureRequest("h", "v", preferred), {ResolutionStatus::unsupportedWarning}, {}},
      {"unknown, undefined", FeatureRequest("h", "v", undefined), {}, {}},
      {"value matches one entry", FeatureRequest("f", "b", optional), {ResolutionStatus::success}, {{"f", "b"}}},
      {"matches with handling undefined",
       FeatureRequest("g", "x", undefined),
       {ResolutionStatus::success},
       {{"g", "x"}}},
      {"value matches k entries",
       FeatureRequest("d", "v", required),
       {ResolutionStatus::success, ResolutionStatus::success},
       {{"d", "v"}}},
      {"no value matches, required", FeatureRequest("f", "c", required), {ResolutionStatus::invalidValueError}, {}},
      {"no value matches, optional", FeatureRequest("f", "c", optional), {ResolutionStatus::invalidValueWarning}, {}},
      {"no value matches, preferred", FeatureRequest("f", "c", preferred), {ResolutionStatus::invalidValueWarning}, {}},
      {"no value matches, undefined", FeatureRequest("f", "c", undefined), {ResolutionStatus::invalidValueWarning}, {}},
      {"values compare byte for byte", FeatureRequest("f", "A", optional), {ResolutionStatus::invalidValueWarning}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // Each request is resolved on its own, so an accepted value from one row cannot influence the
    // next.
    const auto [resolutions, accepted] = TransportMonitor::resolveFeatures({c.request}, supported);
    std::vector<FeatureResolution> expected;
    // Resolutions repeat the requested value, not a supported one: asking for "f" = "c" reports
    // "c" with the invalid-value status, although only "a" and "b" are supported.
    for (ResolutionStatus status : c.statuses) expected.emplace_back(c.request.name, c.request.value, status);
    EXPECT_EQ(resolutions, expected);
    EXPECT_EQ(accepted, c.accepted);
  }
}

// Both "f" requests succeed, but the accepted map has room for one value per name, and the earlier
// request wins whatever the order of the supported list or the handling.
TEST(ResolveFeaturesTest, KeepsRequestOrderAndTheFirstAcceptedValue) {
  const std::vector<FeatureRequest> supported{FeatureRequest("f", "a", optional), FeatureRequest("f", "b", optional)};
  const auto [resolutions, accepted] = TransportMonitor::resolveFeatures(
      {FeatureRequest("f", "b", optional), FeatureRequest("z", "", required), FeatureRequest("f", "a", required)},
      supported);
  // Resolutions follow the requests (b, z, a), not the supported list (a, b), and the failure of
  // "z" does not stop the request after it.
  EXPECT_EQ(resolutions, (std::vector<FeatureResolution>{
                             FeatureResolution("f", "b", ResolutionStatus::success),
                             FeatureResolution("z", "", ResolutionStatus::unsupportedError),
                             FeatureResolution("f", "a", ResolutionStatus::success),
                         }));
  EXPECT_EQ(accepted, (Accepted{{"f", "b"}}));

  const auto [none, nothing] = TransportMonitor::resolveFeatures({}, supported);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(nothing.empty());
}

// --- Protocols ---

// Test protocols in the process-wide protocol registry, each with an initializer that records its
// calls and answers a version chosen by the test. Released again after each test.
class NegotiationTest : public ::testing::Test {
 protected:
  // One run of a test initializer with the arguments it received, so tests can check both that it
  // ran and which features reached it.
  struct Call {
    std::string protocol;
    Version version;
    Accepted accepted;
  };

  // The initializers capture the fixture's `this`, so they must not outlive it. A name left behind
  // would also make the next test's registration of that name fail as a duplicate.
  void TearDown() override {
    for (const std::string& name : names_) ProtocolRegistry::getRegistry()->releaseProtocolInitializer(name);
  }

  // `answer` maps a requested version to the version installed (absent: the request's version).
  void addProtocol(const std::string& name, std::vector<FeatureRequest> supported = {},
                   std::map<Version, Version> answer = {}) {
    // `name` and `answer` are captured by value because the initializer runs long after this
    // function's parameters are gone.
    ProtocolRegistry::getRegistry()->registerProtocolInitializer(
        name,
        [this, name, answer](const std::shared_ptr<Registry>&, const Version& requested, const Accepted& accepted) {
          // Recorded before the answer is looked up, so an initializer that refuses still counts
          // as called.
          calls_.push_back({name, requested, accepted});
          // With `answer` = {1.0 -> 1.3}, a request for 1.0 installs 1.3, while a request for 2.0
          // is not in the map and is answered with 2.0.
          const auto found = answer.find(requested);
          return found == answer.end() ? requested : found->second;
        },
        [supported] { return supported; });
    names_.push_back(name);
  }

  std::vector<std::string> names_;
  std::vector<Call> calls_;
  // gtest builds a new fixture for each test, so installed versions start out empty every time,
  // unlike the process-wide protocol registry.
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

TEST_F(NegotiationTest, ProtocolDecisionTable) {
  addProtocol("neg.A", {FeatureRequest("f", "a", optional)});
  addProtocol("neg.Refuses", {}, {{{1, 0}, notInstalled}});
  addProtocol("neg.Other", {}, {{{1, 0}, {1, 3}}});
  addProtocol("neg.Installed");
  // Set directly in the registry, so this protocol counts as installed without its initializer
  // having run.
  registry_->setInstalledProtocol("neg.Installed", {4, 0});
  // Registered with a configuration getter but without an initializer.
  ProtocolRegistry::getRegistry()->registerProtocolInitializer("neg.NoInit", {},
                                                               [] { return std::vector<FeatureRequest>(); });
  // This registration bypassed addProtocol, so the name has to be added by hand for TearDown to
  // release it.
  names_.push_back("neg.NoInit");

  // The order matters: "neg.A" appears first with the invalid version, then with 2.1, then with
  // 2.1 again once it is installed. The first must leave no trace, or the second would not be
  // decided afresh.
  const std::vector<MessageProtocolConfig> requests{
      MessageProtocolConfig("neg.Unknown", {1, 0}, {FeatureRequest("f", "a", required)}),
      MessageProtocolConfig("neg.A", notInstalled, {}),
      MessageProtocolConfig("neg.A", {2, 1}, {FeatureRequest("f", "a", optional), FeatureRequest("g", "", optional)}),
      MessageProtocolConfig("neg.Installed", {4, 0}, {}),
      MessageProtocolConfig("neg.NoInit", {1, 0}, {}),
      MessageProtocolConfig("neg.Refuses", {1, 0}, {}),
      MessageProtocolConfig("neg.Other", {1, 0}, {}),
      MessageProtocolConfig("neg.A", {2, 1}, {}),  // the same name again: already installed
  };
  const auto resolutions = TransportMonitor::resolveProtocolRequests(requests, registry_);

  // Eight requests give five resolutions. The invalid version, the missing initializer and the
  // refusal are dropped silently, while the unknown protocol is reported with the invalid version
  // and without resolving its required feature. "neg.Other" reports 1.3, the version installed,
  // not the 1.0 requested.
  EXPECT_EQ(resolutions,
            (std::vector<MessageProtocolResolution>{
                MessageProtocolResolution("neg.Unknown", notInstalled, {}),
                MessageProtocolResolution("neg.A", {2, 1},
                                          {FeatureResolution("f", "a", ResolutionStatus::success),
                                           FeatureResolution("g", "", ResolutionStatus::unsupportedWarning)}),
                MessageProtocolResolution("neg.Installed", {4, 0}, {}),
                MessageProtocolResolution("neg.Other", {1, 3}, {}),
                MessageProtocolResolution("neg.A", {2, 1}, {}),
            }));

  // Initializers ran for the protocols not yet installed, with the accepted features.
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[0].protocol, "neg.A");
  EXPECT_EQ(calls_[0].version, Version(2, 1));
  // "g" was only answered with a warning, so it is absent from what the initializer sees.
  EXPECT_EQ(calls_[0].accepted, (Accepted{{"f", "a"}}));
  EXPECT_EQ(calls_[1].protocol, "neg.Refuses");
  EXPECT_EQ(calls_[2].protocol, "neg.Other");

  // The registry holds the version the initializer answered, which for "neg.Other" differs from
  // the request.
  EXPECT_EQ(registry_->installedProtocol("neg.A"), Version(2, 1));
  EXPECT_EQ(registry_->installedProtocol("neg.Other"), Version(1, 3));
  EXPECT_EQ(registry_->installedProtocol("neg.Installed"), Version(4, 0));
  for (const char* none : {"neg.Unknown", "neg.Refuses", "neg.NoInit"}) {
    EXPECT_EQ(registry_->installedProtocol(none), notInstalled) << none;
  }
}

// An unsupported required feature is reported as an error but does not block the protocol. The
// initializer just receives an accepted map without "zip", and its answer alone decides whether
// 1.0 is installed.
TEST_F(NegotiationTest, UnsupportedRequiredFeatureStillInstallsWhenTheInitializerAccepts) {
  addProtocol("neg.A");
  const auto resolutions = TransportMonitor::resolveProtocolRequests(
      {MessageProtocolConfig("neg.A", {1, 0}, {FeatureRequest("zip", "on", required)})}, registry_);
  EXPECT_EQ(resolutions, (std::vector<MessageProtocolResolution>{MessageProtocolResolution(
                             "neg.A", {1, 0}, {FeatureResolution("zip", "on", ResolutionStatus::unsupportedError)})}));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(calls_[0].accepted.empty());
}

// Decisions are made and applied one request at a time, with no rollback: when "neg.B" is found at
// 1.0 but requested at 2.0, "neg.A" stays installed and "neg.C" is not reached.
TEST_F(NegotiationTest, VersionConflictStopsTheDecisions) {
  addProtocol("neg.A");
  addProtocol("neg.B");
  addProtocol("neg.C");
  registry_->setInstalledProtocol("neg.B", {1, 0});
  // A try block instead of EXPECT_THROW, so that the message can be compared as well as the type.
  try {
    TransportMonitor::resolveProtocolRequests(
        {MessageProtocolConfig("neg.A", {1, 0}, {}), MessageProtocolConfig("neg.B", {2, 0}, {}),
         MessageProtocolConfig("neg.C", {1, 0}, {})},
        registry_);
    ADD_FAILURE() << "no conflict";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Incompatible message protocol versions requested");
  }
  EXPECT_EQ(registry_->installedProtocol("neg.A"), Version(1, 0));  // decided before the conflict
  EXPECT_EQ(registry_->installedProtocol("neg.C"), notInstalled);   // never decided
  ASSERT_EQ(calls_.size(), 1u);
}

TEST_F(NegotiationTest, ClientInstallsWhatTheServerResolved) {
  addProtocol("neg.A");
  addProtocol("neg.B");
  addProtocol("neg.Refuses", {}, {{{1, 0}, notInstalled}});
  addProtocol("neg.D");
  // Only features resolved with success are passed on. "f" succeeds twice, and the first value,
  // "a", is kept. "neg.Unregistered" has a valid version but no initializer, and is skipped
  // without an error.
  TransportMonitor::handleProtocolResolutions(
      {
          MessageProtocolResolution("neg.A", {3, 2},
                                    {FeatureResolution("f", "a", ResolutionStatus::success),
                                     FeatureResolution("g", "x", ResolutionStatus::invalidValueWarning),
                                     FeatureResolution("f", "b", ResolutionStatus::success),
                                     FeatureResolution("h", "y", ResolutionStatus::success)}),
          MessageProtocolResolution("neg.B", {1, 0},
                                    {FeatureResolution("f", "a", ResolutionStatus::unsupportedWarning),
                                     FeatureResolution("g", "b", ResolutionStatus::invalidValueWarning)}),
          MessageProtocolResolution("neg.Unknown", notInstalled, {}),
          MessageProtocolResolution("neg.D", notInstalled, {}),
          MessageProtocolResolution("neg.Refuses", {1, 0}, {}),
          MessageProtocolResolution("neg.Unregistered", {1, 0}, {}),
      },
      registry_);

  ASSERT_EQ(calls_.size(), 3u);  // no call for the invalid versions
  EXPECT_EQ(calls_[0].protocol, "neg.A");
  EXPECT_EQ(calls_[0].version, Version(3, 2));
  EXPECT_EQ(calls_[0].accepted, (Accepted{{"f", "a"}, {"h", "y"}}));
  EXPECT_EQ(calls_[1].protocol, "neg.B");
  EXPECT_TRUE(calls_[1].accepted.empty());
  EXPECT_EQ(calls_[2].protocol, "neg.Refuses");

  // "neg.D" has an initializer that would accept, so its absence here comes from the invalid
  // version in its resolution alone.
  EXPECT_EQ(registry_->installedProtocol("neg.A"), Version(3, 2));
  EXPECT_EQ(registry_->installedProtocol("neg.B"), Version(1, 0));
  EXPECT_EQ(registry_->installedProtocol("neg.Refuses"), notInstalled);
  EXPECT_EQ(registry_->installedProtocol("neg.D"), notInstalled);
}

// With the list of offers passed as third argument, a resolution for a protocol outside it is
// ignored. "neg.B" comes first to show that skipping it does not end the loop before "neg.A".
TEST_F(NegotiationTest, ClientInstallsOnlyWhatItOffered) {
  addProtocol("neg.A");
  addProtocol("neg.B");
  const std::vector<MessageProtocolConfig> offered{MessageProtocolConfig("neg.A", {1, 0}, {})};
  TransportMonitor::handleProtocolResolutions(
      {MessageProtocolResolution("neg.B", {1, 0}, {}), MessageProtocolResolution("neg.A", {1, 0}, {})}, registry_,
      offered);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].protocol, "neg.A");
  EXPECT_EQ(registry_->installedProtocol("neg.A"), Version(1, 0));
  EXPECT_EQ(registry_->installedProtocol("neg.B"), notInstalled);  // resolved, but never offered
}

TEST_F(NegotiationTest, ClientVersionConflictPropagates) {
  addProtocol("neg.A");
  registry_->setInstalledProtocol("neg.A", {1, 0});
  // A difference in the minor version alone, 1.0 against 1.1, is already a conflict, and it is
  // raised before the initializer is called.
  EXPECT_THROW(TransportMonitor::handleProtocolResolutions({MessageProtocolResolution("neg.A", {1, 1}, {})}, registry_),
               std::logic_error);
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
