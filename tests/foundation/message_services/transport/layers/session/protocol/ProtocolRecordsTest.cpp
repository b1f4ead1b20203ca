/*
 * Pins down the JSON text of feature requests, protocol configurations and their resolutions,
 * together with the strings used for handling and status. Writing gives one exact text per record,
 * and reading it back gives an equal record as long as the record is valid. Reading has three
 * outcomes that must stay apart: a usable record, a default-constructed one when the text or its
 * content is unacceptable, and an exception when a known member has the wrong JSON type. Inside a
 * list the rule is softer, since a bad element is dropped and the rest of the record survives.
 */
#include "foundation/message_services/transport/layers/session/MessageProtocolConfig.hpp"

#include "foundation/message_services/transport/layers/session/FeatureHandling.hpp"
#include "foundation/message_services/transport/layers/session/FeatureRequest.hpp"
#include "foundation/message_services/transport/layers/session/FeatureResolution.hpp"
#include "foundation/message_services/transport/layers/session/MessageProtocolResolution.hpp"
#include "foundation/message_services/transport/layers/session/ResolutionStatus.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace foundation::msg_svc::transport::layers::session;
using Version = std::pair<unsigned int, unsigned int>;

// The version of a default-constructed record. The tests below show that a major of 65535 is
// enough to make a version invalid, whatever the minor.
constexpr Version invalidVersion{65535, 65535};

// Writing and reading are not symmetric: "undefined" is written for value 0 and for values outside
// the enum, and any unrecognised text is read as undefined.
TEST(FeatureHandlingTest, WireStringsBothWays) {
  const struct {
    // Kept as an int so that the table can hold 4 and -1, which lie outside the named handlings.
    int value;
    const char* text;
  } written[] = {{0, "undefined"}, {1, "required"},  {2, "optional"},
                 {3, "preferred"}, {4, "undefined"}, {-1, "undefined"}};
  for (const auto& c : written) {
    EXPECT_EQ(toString(static_cast<FeatureHandling>(c.value)), c.text) << c.value;
  }

  // Matching is exact: a capital letter or a trailing space is enough to turn "required" into
  // undefined.
  const struct {
    const char* text;
    FeatureHandling handling;
  } read[] = {{"required", FeatureHandling::required},   {"optional", FeatureHandling::optional},
              {"preferred", FeatureHandling::preferred}, {"Required", FeatureHandling::undefined},
              {"undefined", FeatureHandling::undefined}, {"", FeatureHandling::undefined},
              {"required ", FeatureHandling::undefined}};
  for (const auto& c : read) {
    EXPECT_EQ(toFeatureHandling(c.text), c.handling) << '"' << c.text << '"';
  }
}

TEST(ResolutionStatusTest, WireStringsBothWays) {
  // Listed in the order of the enum's numeric values, since the loop uses the index as the status.
  // Inserting a status in the middle of the enum would break this table.
  const char* const names[] = {"undefined",           "success",
                               "unsupported_error",   "unsupported_warning",
                               "invalid_value_error", "invalid_value_warning",
                               "invalid_handling"};
  for (int value = 0; value < 7; ++value) {
    EXPECT_EQ(toString(static_cast<ResolutionStatus>(value)), names[value]);
    EXPECT_EQ(static_cast<int>(toResolutionStatus(names[value])), value) << names[value];
  }
  // 7 is one past the last named status and falls back to "undefined" in the same way as an
  // unknown handling.
  EXPECT_EQ(toString(static_cast<ResolutionStatus>(7)), "undefined");
  EXPECT_EQ(toResolutionStatus("Success"), ResolutionStatus::undefined);
  EXPECT_EQ(toResolutionStatus("warning"), ResolutionStatus::undefined);
}

// --- Writing ---

TEST(ProtocolRecordsTest, TextFormsAreExact) {
  const FeatureRequest compress("compress", "zlib", FeatureHandling::required);
  // The expected texts fix three rules: keys are in alphabetical order, there is no whitespace,
  // and an empty feature or resolution list leaves its key out altogether. A feature resolution
  // writes its value under the key "message", not "value".
  const struct {
    std::string json;
    const char* expected;
  } cases[] = {
      {FeatureRequest::toJson(compress), R"({"handling":"required","name":"compress","value":"zlib"})"},
      {FeatureRequest::toJson(FeatureRequest("f", "", FeatureHandling::undefined)),
       R"({"handling":"undefined","name":"f","value":""})"},
      {FeatureRequest::toJson(FeatureRequest("f", "", static_cast<FeatureHandling>(9))),
       R"({"handling":"undefined","name":"f","value":""})"},
      {FeatureRequest::toJson(FeatureRequest()), R"({"handling":"undefined","name":"","value":""})"},
      {MessageProtocolConfig::toJson(MessageProtocolConfig("P", {1, 2}, {})),
       R"({"name":"P","version":{"major":1,"minor":2}})"},
      {MessageProtocolConfig::toJson(MessageProtocolConfig("P", {3, 0}, {compress})),
       R"({"features":[{"handling":"required","name":"compress","value":"zlib"}],"name":"P",)"
       R"("version":{"major":3,"minor":0}})"},
      {MessageProtocolConfig::toJson(MessageProtocolConfig()),
       R"({"name":"","version":{"major":65535,"minor":65535}})"},
      {FeatureResolution::toJson(FeatureResolution("f", "v", ResolutionStatus::invalidValueWarning)),
       R"({"message":"v","name":"f","status":"invalid_value_warning"})"},
      {FeatureResolution::toJson(FeatureResolution()), R"({"message":"","name":"","status":"undefined"})"},
      {MessageProtocolResolution::toJson(MessageProtocolResolution("P", {1, 0}, {})),
       R"({"name":"P","version":{"major":1,"minor":0}})"},
      {MessageProtocolResolution::toJson(
           MessageProtocolResolution("P", {1, 0}, {FeatureResolution("f", "v", ResolutionStatus::success)})),
       R"({"name":"P","resolutions":[{"message":"v","name":"f","status":"success"}],)"
       R"("version":{"major":1,"minor":0}})"},
  };
  // Compared as plain strings, so a change in key order or spacing fails here even if the JSON
  // would mean the same.
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected);
}

TEST(ProtocolRecordsTest, TextFormsReadBackEqual) {
  // Deliberately unsorted and with "a" twice, so a reader that sorted the features or merged equal
  // names would be noticed.
  const std::vector<FeatureRequest> features{FeatureRequest("b", "2", FeatureHandling::optional),
                                             FeatureRequest("a", "", FeatureHandling::preferred),
                                             FeatureRequest("a", "x", FeatureHandling::required)};
  // 4294967295 is the largest 32-bit unsigned value and must survive the trip through a JSON
  // number. The last name checks that quotes and a line break are escaped on writing and restored
  // on reading.
  for (const MessageProtocolConfig& config :
       {MessageProtocolConfig("P", {0, 0}, {}), MessageProtocolConfig("Q", {7, 4294967295u}, features),
        MessageProtocolConfig("with \"quotes\"\n", {4294967295u, 1}, features)}) {
    EXPECT_EQ(MessageProtocolConfig::toMessageProtocolConfig(MessageProtocolConfig::toJson(config)), config)
        << MessageProtocolConfig::toJson(config);
  }
  for (const FeatureRequest& feature : features) {
    EXPECT_EQ(FeatureRequest::toFeatureRequest(FeatureRequest::toJson(feature)), feature);
  }

  // The same name appears twice here too, once with an empty message, which is written out and
  // must come back as empty.
  const std::vector<FeatureResolution> resolutions{FeatureResolution("a", "", ResolutionStatus::success),
                                                   FeatureResolution("a", "y", ResolutionStatus::invalidHandling),
                                                   FeatureResolution("b", "z", ResolutionStatus::unsupportedError)};
  const MessageProtocolResolution resolution("P", {2, 5}, resolutions);
  EXPECT_EQ(MessageProtocolResolution::toMessageProtocolResolution(MessageProtocolResolution::toJson(resolution)),
            resolution);
  for (const FeatureResolution& r : resolutions) {
    EXPECT_EQ(FeatureResolution::toFeatureResolution(FeatureResolution::toJson(r)), r);
  }
}

// Invalid records can be written, but the reader answers them with a default record instead of
// restoring their fields.
TEST(ProtocolRecordsTest, InvalidRecordsReadBackAsDefaults) {
  // Handling 0 is written as "undefined", which the reader refuses.
  EXPECT_EQ(
      FeatureRequest::toFeatureRequest(FeatureRequest::toJson(FeatureRequest("f", "v", FeatureHandling::undefined))),
      FeatureRequest());
  EXPECT_EQ(MessageProtocolConfig::toMessageProtocolConfig(MessageProtocolConfig::toJson(MessageProtocolConfig())),
            MessageProtocolConfig());
  // The name "X" is lost as well: an invalid version discards the whole record, not just the
  // version.
  EXPECT_EQ(MessageProtocolResolution::toMessageProtocolResolution(
                MessageProtocolResolution::toJson(MessageProtocolResolution("X", invalidVersion, {}))),
            MessageProtocolResolution());
  // The braces value-initialize the status to 0, which is undefined, and the reader refuses that
  // status.
  EXPECT_EQ(FeatureResolution::toFeatureResolution(FeatureResolution::toJson(FeatureResolution("f", "", {}))),
            FeatureResolution());
}

// --- Reading ---

TEST(ProtocolRecordsTest, VersionRule) {
  // A missing part counts as 0 and extra members are ignored. Fractions follow neither plain
  // truncation nor rounding to nearest: 0.995 becomes 1, where truncation would give 0, yet 1.98
  // becomes 1, where rounding would give 2. Values between -1 and 0 become 0, while -1 itself and
  // 4294967296, one above the 32-bit maximum, make the version invalid.
  const struct {
    const char* versionObject;
    Version expected;
  } cases[] = {
      {R"({})", {0, 0}},
      {R"({"major":2})", {2, 0}},
      {R"({"minor":3})", {0, 3}},
      {R"({"major":0.995,"minor":1.98})", {1, 1}},
      {R"({"major":-0.5,"minor":-0.99})", {0, 0}},
      {R"({"major":-1,"minor":0})", invalidVersion},
      {R"({"major":1,"minor":-1})", invalidVersion},
      {R"({"major":4294967295,"minor":0})", {4294967295u, 0}},
      {R"({"major":4294967296,"minor":0})", invalidVersion},
      {R"({"major":1,"minor":1e300})", invalidVersion},
      {R"({"major":1,"minor":2,"patch":"x"})", {1, 2}},
  };
  for (const auto& c : cases) {
    // Both record types keep the name and version under the same keys, so one text serves both
    // readers.
    const std::string text = std::string(R"({"name":"P","version":)") + c.versionObject + "}";
    const MessageProtocolConfig config = MessageProtocolConfig::toMessageProtocolConfig(text);
    // A major of 65535 marks the rows expected to fail. The config is then compared with a default
    // one, which proves that the name "P" is discarded too.
    if (c.expected.first == 65535) {
      EXPECT_EQ(config, MessageProtocolConfig()) << text;
      EXPECT_FALSE(config.isValid());
    } else {
      EXPECT_EQ(config, MessageProtocolConfig("P", c.expected, {})) << text;
      EXPECT_TRUE(config.isValid());
    }
    const MessageProtocolResolution resolution = MessageProtocolResolution::toMessageProtocolResolution(text);
    EXPECT_EQ(resolution.version, c.expected.first == 65535 ? invalidVersion : c.expected) << text;
  }
}

TEST(ProtocolRecordsTest, TextThatIsNotExactlyOneObjectGivesTheDefault) {
  const std::string good = R"({"name":"P","version":{"major":1,"minor":0}})";
  // Asserted first, so that the failures below can be put down to what was changed in the text and
  // not to the text itself.
  ASSERT_EQ(MessageProtocolConfig::toMessageProtocolConfig(good), MessageProtocolConfig("P", {1, 0}, {}));
  // Even a single space or line break around the object is refused, as are a second object,
  // another JSON type at the top, a cut-off object and a trailing comma. None of these throws.
  const std::string texts[] = {
      "",   good + "\n", good + " ",        " " + good, good + "{}",
      "[]", "null",      "{\"name\":\"P\"", "not json", R"({"name":"P","version":{"major":1,"minor":0},})",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(MessageProtocolConfig::toMessageProtocolConfig(text), MessageProtocolConfig()) << text;
    EXPECT_EQ(MessageProtocolResolution::toMessageProtocolResolution(text), MessageProtocolResolution()) << text;
    EXPECT_EQ(FeatureRequest::toFeatureRequest(text), FeatureRequest()) << text;
    EXPECT_EQ(FeatureResolution::toFeatureResolution(text), FeatureResolution()) << text;
  }
  // The texts above lack the members a feature needs, so they would give a default feature anyway.
  // This complete feature shows that the added line break alone is enough to refuse it.
  const std::string feature = R"({"name":"f","value":"v","handling":"optional"})";
  EXPECT_EQ(FeatureRequest::toFeatureRequest(feature), FeatureRequest("f", "v", FeatureHandling::optional));
  EXPECT_EQ(FeatureRequest::toFeatureRequest(feature + "\n"), FeatureRequest());
}

TEST(ProtocolRecordsTest, ObjectRulesFallBackToDefaults) {
  // Each text is well-formed JSON that breaks one rule. Leaving out the minor version is not one
  // of them, because it reads as 0.
  const char* const configs[] = {
      R"({"version":{"major":1}})",            // no name
      R"({"name":"P"})",                       // no version
      R"({"name":"","version":{"major":1}})",  // empty name
      R"({"name":"P","version":{"major":65535,"minor":0}})",
  };
  for (const char* text : configs) {
    EXPECT_EQ(MessageProtocolConfig::toMessageProtocolConfig(text), MessageProtocolConfig()) << text;
    EXPECT_EQ(MessageProtocolResolution::toMessageProtocolResolution(text), MessageProtocolResolution()) << text;
  }

  // All three members must be present and the handling must be a known one other than undefined.
  // An empty name, however, is kept when a feature is read on its own, even though isValid() is
  // false for it.
  const struct {
    const char* text;
    FeatureRequest expected;
  } features[] = {
      {R"({"name":"f","value":"v","handling":"required"})", FeatureRequest("f", "v", FeatureHandling::required)},
      {R"({"name":"","value":"v","handling":"required"})", FeatureRequest("", "v", FeatureHandling::required)},
      {R"({"value":"v","handling":"required"})", FeatureRequest()},
      {R"({"name":"f","handling":"required"})", FeatureRequest()},
      {R"({"name":"f","value":"v"})", FeatureRequest()},
      {R"({"name":"f","value":"v","handling":"Required"})", FeatureRequest()},
      {R"({"name":"f","value":"v","handling":"undefined"})", FeatureRequest()},
  };
  for (const auto& c : features) EXPECT_EQ(FeatureRequest::toFeatureRequest(c.text), c.expected) << c.text;

  // Unlike the value of a request, the message may be missing and then reads as empty. The name
  // and a recognised status are still needed.
  const struct {
    const char* text;
    FeatureResolution expected;
  } resolutions[] = {
      {R"({"name":"f","status":"success"})", FeatureResolution("f", "", ResolutionStatus::success)},
      {R"({"name":"f","message":"m","status":"invalid_handling"})",
       FeatureResolution("f", "m", ResolutionStatus::invalidHandling)},
      {R"({"message":"m","status":"success"})", FeatureResolution()},
      {R"({"name":"f","message":"m"})", FeatureResolution()},
      {R"({"name":"f","status":"undefined"})", FeatureResolution()},
      {R"({"name":"f","status":"SUCCESS"})", FeatureResolution()},
  };
  for (const auto& c : resolutions) {
    EXPECT_EQ(FeatureResolution::toFeatureResolution(c.text), c.expected) << c.text;
  }
}

// A member of the wrong JSON type is treated as an error in the conversion, not as an invalid
// record, so callers of these readers must be ready for a std::runtime_error.
TEST(ProtocolRecordsTest, WrongTopLevelTypesThrowTheConversionError) {
  // The messages name the JSON type found and the one wanted. Every JSON number counts as a
  // double, which is why a name of 1 is reported as "double to string". In the last row the
  // missing name alone would give a default record, but the wrong type of "features" is met first.
  const struct {
    const char* text;
    const char* error;
  } configs[] = {
      {R"({"name":1,"version":{}})", "invalid conversion: double to string"},
      {R"({"name":"P","version":"1.0"})", "invalid conversion: string to object"},
      {R"({"name":"P","version":{"major":"1"}})", "invalid conversion: string to double"},
      {R"({"name":"P","version":{"minor":true}})", "invalid conversion: bool to double"},
      {R"({"name":"P","version":{},"features":{}})", "invalid conversion: object to array"},
      // Every member is looked up before the record is judged.
      {R"({"version":{},"features":null})", "invalid conversion: null to array"},
  };
  for (const auto& c : configs) {
    // The exact message is part of the check, so the exception is caught and compared by hand.
    try {
      MessageProtocolConfig::toMessageProtocolConfig(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.text;
    }
  }

  // The other three readers follow the same rule, checked here by exception type only.
  EXPECT_THROW(MessageProtocolResolution::toMessageProtocolResolution(R"({"name":"P","version":{},"resolutions":"x"})"),
               std::runtime_error);
  EXPECT_THROW(FeatureRequest::toFeatureRequest(R"({"name":"f","value":1,"handling":"required"})"), std::runtime_error);
  EXPECT_THROW(FeatureResolution::toFeatureResolution(R"({"name":"f","message":[],"status":"success"})"),
               std::runtime_error);
}

TEST(ProtocolRecordsTest, ListRuleDropsBadElements) {
  // Seven elements, of which the two named "a" survive in order, duplicates included. The value 2
  // would throw if the feature were read on its own, but within a list it only costs that element.
  // The empty name, accepted when read alone, is dropped here.
  const std::string text = R"({"name":"P","version":{"major":1,"minor":0},"features":[)"
                           R"(1,{"name":"a","value":"","handling":"optional"},)"
                           R"({"name":"","value":"x","handling":"required"},{"name":"b","value":"y"},)"
                           R"({"name":"c","value":2,"handling":"required"},"d",)"
                           R"({"name":"a","value":"again","handling":"required"}]})";
  EXPECT_EQ(MessageProtocolConfig::toMessageProtocolConfig(text),
            MessageProtocolConfig("P", {1, 0},
                                  {FeatureRequest("a", "", FeatureHandling::optional),
                                   FeatureRequest("a", "again", FeatureHandling::required)}));

  // Two of six elements survive. The numeric status, the empty array, the undefined status and the
  // empty name are each dropped without an exception, and the first survivor gets an empty message
  // because it has none.
  const std::string resolutions = R"({"name":"P","version":{"major":1,"minor":0},"resolutions":[)"
                                  R"({"name":"a","status":"success"},{"name":"a","status":"undefined"},)"
                                  R"({"name":"b","status":7},[],{"name":"","status":"success"},)"
                                  R"({"name":"a","message":"m","status":"unsupported_warning"}]})";
  EXPECT_EQ(MessageProtocolResolution::toMessageProtocolResolution(resolutions),
            MessageProtocolResolution("P", {1, 0},
                                      {FeatureResolution("a", "", ResolutionStatus::success),
                                       FeatureResolution("a", "m", ResolutionStatus::unsupportedWarning)}));
}

// Equality covers every field, is case-sensitive, and compares lists element by element.
TEST(ProtocolRecordsTest, Equality) {
  const FeatureRequest f("f", "v", FeatureHandling::optional);
  const FeatureRequest g("g", "w", FeatureHandling::required);
  EXPECT_EQ(f, FeatureRequest("f", "v", FeatureHandling::optional));
  EXPECT_NE(f, FeatureRequest("f", "w", FeatureHandling::optional));
  EXPECT_NE(f, FeatureRequest("f", "v", FeatureHandling::preferred));
  EXPECT_NE(f, FeatureRequest("F", "v", FeatureHandling::optional));

  const MessageProtocolConfig config("P", {1, 2}, {f, g});
  EXPECT_EQ(config, MessageProtocolConfig("P", {1, 2}, {f, g}));
  // The same features in another order make a different config, so features cannot be treated as a
  // set.
  EXPECT_NE(config, MessageProtocolConfig("P", {1, 2}, {g, f}));
  EXPECT_NE(config, MessageProtocolConfig("P", {1, 2}, {f}));
  EXPECT_NE(config, MessageProtocolConfig("P", {1, 3}, {f, g}));
  EXPECT_NE(config, MessageProtocolConfig("P", {2, 2}, {f, g}));
  EXPECT_NE(config, MessageProtocolConfig("Q", {1, 2}, {f, g}));

  const FeatureResolution r("f", "v", ResolutionStatus::success);
  const MessageProtocolResolution resolution("P", {1, 0}, {r});
  EXPECT_EQ(resolution, MessageProtocolResolution("P", {1, 0}, {r}));
  EXPECT_NE(resolution,
            MessageProtocolResolution("P", {1, 0}, {FeatureResolution("f", "v", ResolutionStatus::invalidValueError)}));
  EXPECT_NE(resolution,
            MessageProtocolResolution("P", {1, 0}, {FeatureResolution("f", "w", ResolutionStatus::success)}));
  // Repeating an equal resolution changes the length of the list, and with it the result.
  EXPECT_NE(resolution, MessageProtocolResolution("P", {1, 0}, {r, r}));
  EXPECT_NE(resolution, MessageProtocolResolution("P", {1, 1}, {r}));
}

TEST(ProtocolRecordsTest, DefaultsAndValidity) {
  EXPECT_EQ(MessageProtocolConfig().version, invalidVersion);
  EXPECT_EQ(MessageProtocolResolution().version, invalidVersion);
  EXPECT_EQ(FeatureRequest().handling, FeatureHandling::undefined);
  EXPECT_EQ(FeatureResolution().status, ResolutionStatus::undefined);

  // A feature needs a name and a defined handling, but its value may be empty.
  EXPECT_TRUE(FeatureRequest("f", "", FeatureHandling::preferred).isValid());
  EXPECT_FALSE(FeatureRequest("", "v", FeatureHandling::required).isValid());
  EXPECT_FALSE(FeatureRequest("f", "v", FeatureHandling::undefined).isValid());
  // 65534 is the highest major below the reserved 65535. The minor plays no part: 65535 is
  // accepted there, while {65535, 0} on the next line is refused.
  EXPECT_TRUE(MessageProtocolConfig("P", {65534, 65535}, {}).isValid());
  EXPECT_FALSE(MessageProtocolConfig("P", {65535, 0}, {}).isValid());
  EXPECT_FALSE(MessageProtocolConfig("", {1, 0}, {}).isValid());
  // Any defined status makes a resolution valid, including one that reports a failure, and the
  // message may be empty.
  EXPECT_TRUE(FeatureResolution("f", "", ResolutionStatus::invalidHandling).isValid());
  EXPECT_FALSE(FeatureResolution("f", "", ResolutionStatus::undefined).isValid());
  EXPECT_FALSE(MessageProtocolResolution("P", invalidVersion, {}).isValid());
}

}  // namespace
