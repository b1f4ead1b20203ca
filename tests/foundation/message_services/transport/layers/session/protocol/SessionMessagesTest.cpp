/*
 * Checks the session messages as text and as frames: what they write, what their readers accept,
 * and how their serializers carry them. The serializer tests send samples from serializerCases()
 * into a RecordingStream, wrap the recorded payload with receivedMessage() and read it back. The
 * fallbacks for unreadable text differ by class: hello and hello reply give null, error and ping
 * give a substitute message, and terminate accepts any payload. Members of the wrong JSON type
 * make the first four throw. The ping ID counter and the log settings are shared by the whole
 * process, so the tests that touch them depend on the order of their steps.
 */
#include "foundation/message_services/transport/layers/session/HelloMessage.hpp"

#include "foundation/message_services/transport/layers/message/Message.hpp"
#include "foundation/message_services/transport/layers/message/MessageStream.hpp"
#include "foundation/message_services/transport/layers/serialization/Registry.hpp"
#include "foundation/message_services/transport/layers/session/CancelMessage.hpp"
#include "foundation/message_services/transport/layers/session/ErrorMessage.hpp"
#include "foundation/message_services/transport/layers/session/ErrorMessageSerializer.hpp"
#include "foundation/message_services/transport/layers/session/HelloMessageSerializer.hpp"
#include "foundation/message_services/transport/layers/session/HelloReply.hpp"
#include "foundation/message_services/transport/layers/session/HelloReplySerializer.hpp"
#include "foundation/message_services/transport/layers/session/PingMessage.hpp"
#include "foundation/message_services/transport/layers/session/PingMessageSerializer.hpp"
#include "foundation/message_services/transport/layers/session/StartPingMessage.hpp"
#include "foundation/message_services/transport/layers/session/StartTerminationMessage.hpp"
#include "foundation/message_services/transport/layers/session/TerminateMessage.hpp"
#include "foundation/message_services/transport/layers/session/TerminateMessageSerializer.hpp"
#include "platform/carrier/framing/EndMessage.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"
#include "platform/exchange/TraceableObjectSerializerLogger.hpp"
#include "platform/json/Writer.hpp"
#include "platform/log/LogConfig.hpp"
#include "tests/foundation/message_services/transport/layers/serialization/StreamTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/smart_ptr/make_shared.hpp>

#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using namespace foundation::msg_svc::transport::layers::session;
namespace message = foundation::msg_svc::transport::layers::message;
namespace serialization = foundation::msg_svc::transport::layers::serialization;
namespace framing = foundation::vorant::carrier::framing;
namespace exchange = foundation::msg_svc::exchange;
namespace json = foundation::json;
using Severity = foundation::vorant::common::Severity;
using MessagePtr = boost::shared_ptr<const exchange::Message>;

// One configuration without features and one with an optional feature, so that lists built from
// the two cover both shapes. They are constants because tests compare messages built from them by
// value.
const MessageProtocolConfig sessionConfig("Session", {1, 0}, {});
const MessageProtocolConfig featuredConfig("P", {2, 1}, {FeatureRequest("f", "a", FeatureHandling::optional)});
const MessageProtocolResolution sessionResolution("Session", {1, 0}, {});
const serialization::SerializationContext context(true);

// Keeps every frame written to it; nothing else.
using serialization_test::RecordingStream;

// A received message whose frame 1 is a root frame holding `payload`.
std::unique_ptr<message::Message> receivedMessage(const std::string& tag, const std::string& payload) {
  // The message and its frame are given the same stream ID and tag. The frame's last argument is
  // its index, and 1 is the index the tests later pass to deserialize().
  auto received = std::make_unique<message::Message>(2, tag, 7, "");
  received->append(
      std::make_unique<framing::TaggedFrame>(framing::FrameType::Root, 2, tag, framing::DataBlock::copyOf(payload), 1));
  received->close();
  return received;
}

// Ties a serializer to the tag and class it must report and to a message it can carry. The sample
// is held by its base class, as serialize() takes it, so the serializer has to find the concrete
// class itself. The type may be a reference because type_info objects live until the program ends.
struct SerializerCase {
  std::shared_ptr<const MessageSerializer> serializer;
  const char* tag;
  const std::type_info& type;
  MessagePtr sample;
};

// The hello and hello reply cases must stay first and second:
// EmptyHelloIsAnEmptyFrameAndReadsAsNull picks them by position. The samples hold values that are
// easy to lose on the way, such as a transport ID with a -1 half, quotes and a newline in the
// error text, and a ping ID too large for 32 bits.
std::vector<SerializerCase> serializerCases() {
  return {
      {std::make_shared<HelloMessageSerializer>(), "s:HelloMessage", typeid(HelloMessage),
       boost::make_shared<HelloMessage>("client", std::vector{sessionConfig, featuredConfig}, "tool", "1.0")},
      {std::make_shared<HelloReplySerializer>(), "s:HelloReply", typeid(HelloReply),
       boost::make_shared<HelloReply>("server", std::vector{sessionResolution}, exchange::IDType(-1, 26), "srv",
                                      "2.0")},
      {std::make_shared<ErrorMessageSerializer>(), "s:ErrorMessage", typeid(ErrorMessage),
       boost::make_shared<ErrorMessage>("it \"broke\"\n", Severity::Fatal, "X::Broken", 99)},
      {std::make_shared<PingMessageSerializer>(), "s:PingMessage", typeid(PingMessage),
       boost::make_shared<PingMessage>(12345678901234ull, "are you there?", true)},
      {std::make_shared<TerminateMessageSerializer>(), "s:TerminateMessage", typeid(TerminateMessage),
       boost::make_shared<TerminateMessage>()},
  };
}

// --- Wire texts ---

TEST(SessionMessagesTest, WireTextsAreExact) {
  // Members come out in alphabetical order and empty ones are left out of the hello and its reply.
  // A hello or reply with neither a sender nor a protocol list is the empty string, even when
  // software names or a transport ID are set. An error leaves out message ID 0 and writes 42 as
  // the string "42", whereas a ping writes its ID as a number and keeps 0. In a transport ID, 26
  // becomes 0x1a but 0 has no prefix.
  const struct {
    std::string json;
    const char* expected;
  } cases[] = {
      {HelloMessage("client", {sessionConfig}, "tool", "1.2").toJson(),
       R"({"hello":{"protocolConfigurations":[{"name":"Session","version":{"major":1,"minor":0}}],)"
       R"("senderExchangeName":"client","softwareName":"tool","softwareVersion":"1.2"}})"},
      {HelloMessage("", {sessionConfig}, "", "").toJson(),
       R"({"hello":{"protocolConfigurations":[{"name":"Session","version":{"major":1,"minor":0}}]}})"},
      {HelloMessage("client", {}, "", "").toJson(), R"({"hello":{"senderExchangeName":"client"}})"},
      {HelloMessage().toJson(), ""},
      {HelloMessage("", {}, "tool", "1.2").toJson(), ""},
      {HelloReply("server", {sessionResolution}, exchange::IDType(26, 0), "srv", "2").toJson(),
       R"({"helloReply":{"protocolResolutions":[{"name":"Session","version":{"major":1,"minor":0}}],)"
       R"("senderExchangeName":"server","senderTransportID":"0x1a 0","softwareName":"srv","softwareVersion":"2"}})"},
      {HelloReply("server", {}, exchange::IDType(), "", "").toJson(),
       R"({"helloReply":{"senderExchangeName":"server"}})"},
      {HelloReply("", {}, exchange::IDType(1, 2), "srv", "2").toJson(), ""},
      {ErrorMessage("boom", Severity::Critical, "X::Y", 0).toJson(),
       R"({"error":{"errorID":"X::Y","message":"boom","severity":"Critical"}})"},
      {ErrorMessage("boom", Severity::Error, "X::Y", 42).toJson(),
       R"({"error":{"errorID":"X::Y","message":"boom","messageID":"42","severity":"Error"}})"},
      {ErrorMessage().toJson(), R"({"error":{"errorID":"","message":"","severity":"Error"}})"},
      {PingMessage(7, "hi", true).toJson(), R"({"ping":{"id":7,"isReply":true,"message":"hi"}})"},
      {PingMessage(0, "", false).toJson(), R"({"ping":{"id":0,"isReply":false,"message":""}})"},
      {TerminateMessage().toJson(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected);
}

TEST(SessionMessagesTest, ExceptionCrossesWithAllFourParts) {
  const foundation::vorant::common::TransportException e("lost", Severity::Fatal, "A::B", 17);
  // Compares with a message built from the parts directly, before the round trip through text, so
  // a part lost in the constructor is told apart from one lost in writing or reading.
  EXPECT_EQ(ErrorMessage(e), ErrorMessage("lost", Severity::Fatal, "A::B", 17));
  const auto back = ErrorMessage::fromJson(ErrorMessage(e).toJson());
  EXPECT_EQ(back->message(), "lost");
  EXPECT_EQ(back->severity(), Severity::Fatal);
  EXPECT_EQ(back->errorID(), "A::B");
  EXPECT_EQ(back->messageID(), 17u);
}

// The wire text of `message` with the log identifier "L1" and tracing enabled or not.
// The hello and the hello reply are written straight as text; their texts must stay those of
// serializing their object forms, member order and number and string forms included.
template <class Record>
json::Array objectForms(const std::vector<Record>& records) {
  json::Array array;
  for (const Record& record : records) array.emplace_back(Record::toObject(record));
  return array;
}

TEST(SessionMessagesTest, HelloTextsAreTheirObjectFormsSerialized) {
  // The third configuration strains the hand-written text: its name has a quote, a backslash, a
  // newline, two control characters and a two-byte UTF-8 letter. Its version has a major one below
  // 65535 and a minor beyond the signed 32-bit range.
  const std::vector<MessageProtocolConfig> configs{
      sessionConfig, featuredConfig,
      MessageProtocolConfig("Q\"\\\n\x01\x7f\xc3\xa9", {0xFFFEu, 4000000000u},
                            {FeatureRequest("a", "", FeatureHandling::required),
                             FeatureRequest("b\t", "v\"", FeatureHandling::optional)})};
  const std::vector<MessageProtocolResolution> resolutions{
      sessionResolution,
      MessageProtocolResolution("P", {2, 1},
                                {FeatureResolution("f", "why \"not\"", ResolutionStatus::invalidValueWarning),
                                 FeatureResolution("g", "", ResolutionStatus::success)})};
  // Runs through the combinations of tracing, sender, list and, for the reply, transport ID. That
  // makes 2 x 2 x 2 = 8 hello texts and 16 reply texts.
  for (const bool traced : {false, true}) {
    for (const std::string sender : {"", "client\r"}) {
      for (const auto& offered : {std::vector<MessageProtocolConfig>{}, configs}) {
        HelloMessage hello(sender, offered, "tool \"x\"", "");
        hello.setLogEnabled(traced);
        // The log ID is set in both rounds, so only the tracing flag decides whether it is
        // written. Its newline must be escaped like any other string.
        hello.setLogID("L\n");
        json::Object body;
        if (traced) body.emplace("logID", "L\n");
        if (!offered.empty()) body.emplace("protocolConfigurations", objectForms(offered));
        if (!sender.empty()) body.emplace("senderExchangeName", sender);
        body.emplace("softwareName", "tool \"x\"");
        // Tracing and a software name do not make a hello worth sending: without a sender and
        // without configurations the expected text is empty, although the body built above is not.
        const std::string expected =
            sender.empty() && offered.empty() ? "" : json::serialize(json::Object{{"hello", body}});
        EXPECT_EQ(hello.toJson(), expected);
      }
      for (const auto& resolved : {std::vector<MessageProtocolResolution>{}, resolutions}) {
        for (const exchange::IDType id : {exchange::IDType(), exchange::IDType(-1, 26)}) {
          HelloReply reply(sender, resolved, id, "", "9.9");
          reply.setLogEnabled(traced);
          reply.setLogID("R");
          json::Object body;
          if (traced) body.emplace("logID", "R");
          if (!resolved.empty()) body.emplace("protocolResolutions", objectForms(resolved));
          if (!sender.empty()) body.emplace("senderExchangeName", sender);
          // A default-constructed transport ID is null and leaves no member behind, not even one
          // with zeros.
          if (!id.isNull()) body.emplace("senderTransportID", id.toString());
          body.emplace("softwareVersion", "9.9");
          const std::string expected =
              sender.empty() && resolved.empty() ? "" : json::serialize(json::Object{{"helloReply", body}});
          EXPECT_EQ(reply.toJson(), expected);
        }
      }
    }
  }
}

// Takes the message by value so that a temporary can be passed and then changed. The log ID is set
// whether or not tracing is enabled, which shows that the flag alone controls the output.
template <class M>
std::string tracedJson(M message, bool enabled) {
  message.setLogEnabled(enabled);
  message.setLogID("L1");
  return message.toJson();
}

TEST(SessionMessagesTest, LogIDTravelsWhenTracingIsEnabled) {
  const struct {
    std::string traced;
    std::string untraced;
    const char* expected;
  } cases[] = {
      {tracedJson(TerminateMessage(), true), tracedJson(TerminateMessage(), false), R"({"logID":"L1"})"},
      {tracedJson(PingMessage(7, "hi", false), true), tracedJson(PingMessage(7, "hi", false), false),
       R"({"ping":{"id":7,"isReply":false,"logID":"L1","message":"hi"}})"},
      {tracedJson(ErrorMessage("m", Severity::Error, "E", 0), true),
       tracedJson(ErrorMessage("m", Severity::Error, "E", 0), false),
       R"({"error":{"errorID":"E","logID":"L1","message":"m","severity":"Error"}})"},
      {tracedJson(HelloMessage("c", {}, "", ""), true), tracedJson(HelloMessage("c", {}, "", ""), false),
       R"({"hello":{"logID":"L1","senderExchangeName":"c"}})"},
      {tracedJson(HelloReply("s", {}, exchange::IDType(), "", ""), true),
       tracedJson(HelloReply("s", {}, exchange::IDType(), "", ""), false),
       R"({"helloReply":{"logID":"L1","senderExchangeName":"s"}})"},
  };
  // The untraced text is checked only for the absence of the member; WireTextsAreExact pins the
  // complete untraced form. Terminate has no wrapper object, so its log ID stands at the top
  // level.
  for (const auto& c : cases) {
    EXPECT_EQ(c.traced, c.expected);
    EXPECT_EQ(c.untraced.find("logID"), std::string::npos) << c.untraced;
  }
}

TEST(SessionMessagesTest, TracedMessagesAreLoggedAsSerializedAndDeserialized) {
  std::vector<std::string> records;
  foundation::log::LogConfig::setDefaultMask(foundation::log::level::all);
  // The sink writes into a local vector, so it has to be removed before this function returns.
  // Records from other channels are dropped, because the mask lets everything through and would
  // otherwise upset the count.
  foundation::log::LogConfig::setSink([&records](unsigned, std::string_view channel, std::string_view text) {
    if (channel == "foundation::log::TraceLogger") records.emplace_back(text);
  });
  auto& logger = exchange::TraceableObjectSerializerLogger::getLogger();
  logger.setEnabled(true);

  // The logger and the message each have their own switch, and both are turned on here.
  PingMessage ping(7, "hi", false);
  ping.setLogEnabled(true);
  ping.setLogID("L7");
  const std::string json = ping.toJson();
  // The result is not needed: the call is made for the record that reading leaves behind.
  PingMessage::fromJson(json);

  // Logging is put back before the first ASSERT, which returns from the test on failure and would
  // leave the sink pointing at a dead vector.
  logger.setEnabled(false);
  foundation::log::LogConfig::reset();
  // One record for each direction: event 0 from toJson() and event 1 from fromJson().
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("event=0 logID=L7"), std::string::npos) << records[0];
  EXPECT_NE(records[1].find("event=1"), std::string::npos) << records[1];
}

TEST(SessionMessagesTest, DebugTextForm) {
  const HelloMessage hello("client", {}, "", "");
  const ErrorMessage error("m", Severity::Error, "E", 0);
  const PingMessage ping(3, "x", false);
  const HelloReply reply("server", {}, exchange::IDType(), "", "");
  // The JSON is padded by the indent but by at least one space, so indents 0 and 1 both give one
  // space and 4 gives four.
  for (int indent : {0, 1, 4}) {
    for (const exchange::Message* m : std::initializer_list<const exchange::Message*>{&hello, &error, &ping, &reply}) {
      std::ostringstream base;
      // The qualified call bypasses the override and yields only the part the base class writes.
      // Cutting that length off the full text leaves the padding, the JSON and the newline.
      m->exchange::Message::toString(base, indent);
      std::ostringstream text;
      EXPECT_EQ(&m->toString(text, indent), &text);
      const std::string json = text.str().substr(base.str().size());
      EXPECT_EQ(text.str().substr(0, base.str().size()), base.str());
      const std::string padding(static_cast<std::size_t>(indent > 0 ? indent : 1), ' ');
      EXPECT_EQ(json.substr(0, padding.size()), padding) << text.str();
      EXPECT_EQ(json.substr(padding.size(), 2), "{\"") << text.str();
      EXPECT_EQ(json.back(), '\n');
    }
    // An untraced terminate message has nothing to show, so its "{}" is not printed and only the
    // newline follows the base text.
    std::ostringstream base;
    TerminateMessage().exchange::Message::toString(base, indent);
    std::ostringstream text;
    TerminateMessage().toString(text, indent);
    EXPECT_EQ(text.str(), base.str() + "\n");
  }
}

// --- Readers ---

TEST(SessionMessagesTest, HelloReaderFallbacks) {
  // A hello needs a sender or at least one protocol configuration to be read. A software name
  // alone gives null, and so do a newline after the closing brace and a missing brace.
  EXPECT_FALSE(HelloMessage::fromJson(""));
  EXPECT_FALSE(HelloMessage::fromJson("{}"));
  EXPECT_FALSE(HelloMessage::fromJson(R"({"hello":{}})"));
  EXPECT_FALSE(HelloMessage::fromJson(R"({"hello":{"softwareName":"tool"}})"));
  EXPECT_FALSE(HelloMessage::fromJson(R"({"hello":{"senderExchangeName":"x"}})"
                                      "\n"));
  EXPECT_FALSE(HelloMessage::fromJson(R"({"hello":{"senderExchangeName":"x"})"));

  // The body without its wrapper.
  const auto bare = HelloMessage::fromJson(R"({"senderExchangeName":"x"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, HelloMessage("x", {}, "", ""));

  // Invalid configurations are dropped, the rest are read.
  const auto hello = HelloMessage::fromJson(
      R"({"hello":{"protocolConfigurations":[{"name":"","version":{"major":1}},)"
      R"({"name":"P","version":{"major":65535}},7,{"name":"Q","version":{"major":3,"minor":1}}]}})");
  ASSERT_TRUE(hello);
  // Of the four entries, the one with an empty name, the one with major 65535 and the plain number
  // 7 are skipped without an error; only Q remains.
  EXPECT_EQ(*hello, HelloMessage("", {MessageProtocolConfig("Q", {3, 1}, {})}, "", ""));
  // When dropping leaves the list empty and there is no sender, the whole hello reads as null.
  EXPECT_FALSE(HelloMessage::fromJson(R"({"hello":{"protocolConfigurations":[{"name":""}]}})"));

  // A known member of the wrong type throws, in contrast to a bad list entry, which is skipped.
  // The error names both types, and a JSON number is called double even when it is written as 1.
  const struct {
    const char* text;
    const char* error;
  } wrongTypes[] = {
      {R"({"hello":"x"})", "invalid conversion: string to object"},
      {R"({"hello":{"senderExchangeName":1}})", "invalid conversion: double to string"},
      {R"({"hello":{"senderExchangeName":"x","protocolConfigurations":{}}})", "invalid conversion: object to array"},
      {R"({"helloReply":{"senderTransportID":5,"senderExchangeName":"x"}})", "invalid conversion: double to string"},
      {R"({"helloReply":{"protocolResolutions":"x"}})", "invalid conversion: string to array"},
  };
  for (const auto& c : wrongTypes) {
    try {
      // The table mixes texts for two classes, so the wrapper name in the text picks the reader.
      if (std::string(c.text).find("helloReply") != std::string::npos) {
        HelloReply::fromJson(c.text);
      } else {
        HelloMessage::fromJson(c.text);
      }
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.text;
    }
  }
}

// The hello and the hello reply read their usual text straight and any other by the general
// JSON rules. A space after the opening brace sends a text down the general way, so each text
// here must read the same with and without it: the message, nothing, or the same error.
template <class M>
std::string outcome(const std::string& text) {
  // Turns the three possible results into one comparable string: the debug text of the message
  // read, "nothing" for null, or the exception's message. Two ways of reading agree when their
  // strings are equal.
  try {
    const auto read = M::fromJson(text);
    if (!read) return "nothing";
    std::ostringstream out;
    read->toString(out, 0);
    return out.str();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// Turns {"hello":1} into { "hello":1}, which means the same in JSON. The empty text is returned as
// it is, because substr(1) on it would throw.
std::string spaced(const std::string& text) { return text.empty() ? text : text.substr(0, 1) + " " + text.substr(1); }

TEST(SessionMessagesTest, StraightReadingOfHelloTextsMatchesTheGeneralOne) {
  const std::vector<MessageProtocolConfig> configs{
      sessionConfig, featuredConfig,
      MessageProtocolConfig("Q\"\\", {7, 999999999u}, {FeatureRequest("a", "", FeatureHandling::required)})};
  // No expected results are listed, because each text is compared only with its spaced twin. A new
  // text can be added without working out what it should give. The list mixes texts the classes
  // write themselves with reordered, repeated, unknown, mistyped and cut-off members, and with
  // numbers such as 01, 1.5, 1e2 and 4294967296.
  const std::string helloTexts[] = {
      HelloMessage("client", configs, "tool", "1.0").toJson(),
      HelloMessage("", {sessionConfig}, "", "").toJson(),
      HelloMessage("c", {}, "", "2").toJson(),
      R"({"hello":{"logID":"L","senderExchangeName":"c"}})",
      R"({"hello":{"protocolConfigurations":[]}})",
      R"({"hello":{}})",
      R"({})",
      R"({"senderExchangeName":"bare"})",
      R"({"hello":{"senderExchangeName":"c","senderExchangeName":"d"}})",
      R"({"hello":{"softwareName":"t","senderExchangeName":"c"}})",
      R"({"hello":{"senderExchangeName":"c"},"x":1})",
      R"({"hello":{"senderExchangeName":"c","unknown":true}})",
      R"({"hello":{"senderExchangeName":1}})",
      R"({"hello":"x"})",
      R"({"hello":{"senderExchangeName":"c"}} )",
      R"({"hello":{"senderExchangeName":"a\nb"}})",
      R"({"hello":{"senderExchangeName":"c)",
      R"({"hello":{"protocolConfigurations":[{"name":"P","version":{"major":1,"minor":2}}]}})",
      R"({"hello":{"protocolConfigurations":[{"name":"","version":{"major":1,"minor":2}}]}})",
      R"({"hello":{"protocolConfigurations":[{"name":"P","version":{"major":65535,"minor":0}}]}})",
      R"({"hello":{"protocolConfigurations":[{"name":"P","version":{"major":1}}]}})",
      R"({"hello":{"protocolConfigurations":[{"name":"P","version":{"major":1.5,"minor":0}}]}})",
      R"({"hello":{"protocolConfigurations":[{"name":"P","version":{"major":01,"minor":0}}]}})",
      R"({"hello":{"protocolConfigurations":[{"name":"P","version":{"major":-1,"minor":0}}]}})",
      R"({"hello":{"protocolConfigurations":[{"name":"P","version":{"major":4294967296,"minor":0}}]}})",
      R"({"hello":{"protocolConfigurations":[{"name":"P","version":{"major":1e2,"minor":0}}]}})",
      R"({"hello":{"protocolConfigurations":[{"name":"P","version":{"major":1,"minor":0}},7]}})",
      R"({"hello":{"protocolConfigurations":[{"name":"P"}]}})",
      R"({"hello":{"protocolConfigurations":[{"features":[{"handling":"sometimes","name":"f","value":"v"},)"
      R"({"handling":"optional","name":"","value":"v"},{"handling":"required","name":"g","value":"w"}],)"
      R"("name":"P","version":{"major":1,"minor":0}}]}})",
      R"({"hello":{"protocolConfigurations":[{"features":[{"name":"f","value":"v"}],"name":"P",)"
      R"("version":{"major":1,"minor":0}}]}})",
      R"({"hello":{"protocolConfigurations":[{"features":[{"handling":1,"name":"f","value":"v"}],"name":"P",)"
      R"("version":{"major":1,"minor":0}}],"senderExchangeName":"c"}})",
  };
  for (const std::string& text : helloTexts) {
    EXPECT_EQ(outcome<HelloMessage>(text), outcome<HelloMessage>(spaced(text))) << text;
  }

  const std::vector<MessageProtocolResolution> resolutions{
      sessionResolution,
      MessageProtocolResolution("P", {2, 1},
                                {FeatureResolution("f", "why", ResolutionStatus::invalidValueWarning),
                                 FeatureResolution("g", "", ResolutionStatus::success)})};
  // The same comparison for the reply, adding unreadable transport IDs, unknown status names, a
  // feature resolution without a name, an empty resolution list and a text that carries the other
  // message's wrapper.
  const std::string replyTexts[] = {
      HelloReply("server", resolutions, exchange::IDType(-1, 26), "srv", "2.0").toJson(),
      HelloReply("server", {}, exchange::IDType(), "", "").toJson(),
      HelloReply("", {sessionResolution}, exchange::IDType(3, 4), "", "").toJson(),
      R"({"helloReply":{"senderExchangeName":"s","senderTransportID":"junk"}})",
      R"({"helloReply":{"senderExchangeName":"s","senderTransportID":5}})",
      R"({"helloReply":{"senderTransportID":"0x1 0x2","senderExchangeName":"s"}})",
      R"({"helloReply":{"protocolResolutions":[{"name":"P","resolutions":[{"name":"f","status":"success"},)"
      R"({"message":"m","name":"g","status":"bogus"},{"message":"m","status":"success"}],)"
      R"("version":{"major":1,"minor":0}}]}})",
      R"({"helloReply":{"protocolResolutions":[{"name":"P","version":{"major":0,"minor":0}}]}})",
      R"({"helloReply":{"protocolResolutions":[{"name":"P","resolutions":[],"version":{"major":1,"minor":0}}]}})",
      R"({"helloReply":{"protocolResolutions":"x"}})",
      R"({"hello":{"senderExchangeName":"s"}})",
  };
  for (const std::string& text : replyTexts) {
    EXPECT_EQ(outcome<HelloReply>(text), outcome<HelloReply>(spaced(text))) << text;
  }

  // Traced messages take their log ID either way.
  const std::string traced = R"({"hello":{"logID":"L7","senderExchangeName":"c"}})";
  for (const std::string& text : {traced, spaced(traced)}) {
    const auto read = HelloMessage::fromJson(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->senderExchangeName(), "c");
  }
}

TEST(SessionMessagesTest, HelloReplyReaderFallbacks) {
  EXPECT_FALSE(HelloReply::fromJson(""));
  EXPECT_FALSE(HelloReply::fromJson(R"({"helloReply":{}})"));
  // A transport ID does not make a reply readable without a sender or a resolution.
  EXPECT_FALSE(HelloReply::fromJson(R"({"helloReply":{"senderTransportID":"0x1 0x2"}})"));

  // Both halves are read as hexadecimal, with or without the prefix: "1a 2b" gives 26 and 43. An
  // unreadable second half becomes 0 and the first is kept, but an unreadable first half makes
  // both 0, so "zz 0x5" does not keep the 5.
  const struct {
    const char* id;
    exchange::IDType expected;
  } ids[] = {
      {R"("senderTransportID":"0x1a 0",)", exchange::IDType(26, 0)},
      {R"("senderTransportID":"0xffffffffffffffff 0x5",)", exchange::IDType(-1, 5)},
      {R"("senderTransportID":"1a 2b",)", exchange::IDType(26, 43)},
      {R"("senderTransportID":"0x1a zz",)", exchange::IDType(26, 0)},
      {R"("senderTransportID":"zz 0x5",)", exchange::IDType(0, 0)},
      {R"("senderTransportID":"",)", exchange::IDType(0, 0)},
      {"", exchange::IDType(0, 0)},
  };
  for (const auto& c : ids) {
    // The fragments bring their own trailing comma, so the empty one leaves a valid text without
    // the member.
    const std::string text = std::string(R"({"helloReply":{)") + c.id + R"("senderExchangeName":"s"}})";
    const auto reply = HelloReply::fromJson(text);
    ASSERT_TRUE(reply) << text;
    EXPECT_EQ(reply->senderTransportID(), c.expected) << text;
  }

  // Resolutions with the invalid version are dropped on reading, valid ones kept.
  const HelloReply sent("s", {MessageProtocolResolution("X", {65535, 65535}, {}), sessionResolution},
                        exchange::IDType(), "", "");
  // Writing does not filter: the invalid resolution is handed to toJson() with the valid one, and
  // the check is that it is gone after reading.
  const auto read = HelloReply::fromJson(sent.toJson());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->protocolResolutions(), std::vector<MessageProtocolResolution>{sessionResolution});
}

TEST(SessionMessagesTest, ErrorReaderFallbacks) {
  // The substitute for text that cannot be read at all. It differs from a default ErrorMessage,
  // which is what a readable but empty error object gives.
  const ErrorMessage undefined("Undefined, missing error.", Severity::Error, "", 0);
  // One space after the closing brace is enough to make the text unreadable. A severity may be a
  // name or a number in a string, so "1" gives Critical, and an unknown name falls back to Error.
  // Message IDs are strings too: "12" gives 12, while "-3" and "x" give 0.
  const struct {
    const char* text;
    ErrorMessage expected;
  } cases[] = {
      {"", undefined},
      {"not json", undefined},
      {R"({"error":{"message":"m"}} )", undefined},
      {R"({"errorID":"E","message":"m"})", ErrorMessage("m", Severity::Error, "E", 0)},
      {R"({"error":{}})", ErrorMessage()},
      {R"({"error":{"message":"m","severity":"Fatal","messageID":"12"}})", ErrorMessage("m", Severity::Fatal, "", 12)},
      {R"({"error":{"severity":"1","messageID":"-3"}})", ErrorMessage("", Severity::Critical, "", 0)},
      {R"({"error":{"severity":"nonsense","messageID":"x"}})", ErrorMessage()},
  };
  for (const auto& c : cases) {
    const auto error = ErrorMessage::fromJson(c.text);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.expected) << c.text;
  }
  // These texts are valid JSON with a member of the wrong type, so they throw and do not turn into
  // the substitute error. A severity given as a bare number counts as a wrong type.
  EXPECT_THROW(ErrorMessage::fromJson(R"({"error":{"message":5}})"), std::runtime_error);
  EXPECT_THROW(ErrorMessage::fromJson(R"({"error":{"severity":2}})"), std::runtime_error);
  EXPECT_THROW(ErrorMessage::fromJson(R"({"error":[]})"), std::runtime_error);
}

TEST(SessionMessagesTest, PingReaderFallbacks) {
  // IDs arrive as JSON numbers and are fitted into 64 unsigned bits: 5.9 is cut to 5, negative
  // values become 0, and 1e300 becomes the largest value. 9223372036854775808 is 2 to the power of
  // 63 and survives exactly. Missing members read as 0, empty text and false.
  const struct {
    const char* text;
    std::uint64_t id;
    const char* message;
    bool isReply;
  } cases[] = {
      {R"({"ping":{"id":5,"message":"x","isReply":true}})", 5, "x", true},
      {R"({"id":5})", 5, "", false},
      {R"({"ping":{}})", 0, "", false},
      {R"({"ping":{"id":5.9}})", 5, "", false},
      {R"({"ping":{"id":-0.5}})", 0, "", false},
      {R"({"ping":{"id":-3}})", 0, "", false},
      {R"({"ping":{"id":9223372036854775808}})", 9223372036854775808ull, "", false},
      {R"({"ping":{"id":1e300}})", std::numeric_limits<std::uint64_t>::max(), "", false},
  };
  for (const auto& c : cases) {
    const auto ping = PingMessage::fromJson(c.text);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->id(), c.id) << c.text;
    EXPECT_EQ(ping->message(), c.message) << c.text;
    EXPECT_EQ(ping->isReply(), c.isReply) << c.text;
  }

  // An unreadable ping is a fresh probe with the text "Undefined"; a readable one takes no id.
  const std::uint64_t before = PingMessage("probe").id();
  PingMessage::fromJson(R"({"ping":{"id":1}})");
  const auto undefined = PingMessage::fromJson("");
  EXPECT_EQ(undefined->message(), "Undefined");
  EXPECT_FALSE(undefined->isReply());
  EXPECT_EQ(undefined->id(), before + 1);
  EXPECT_EQ(PingMessage("probe").id(), before + 2);

  try {
    PingMessage::fromJson(R"({"ping":{"id":5,"message":"x","isReply":"yes"}})");
    ADD_FAILURE() << "no conversion error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid conversion: string to bool");
  }
  EXPECT_THROW(PingMessage::fromJson(R"({"ping":{"id":"5"}})"), std::runtime_error);
}

TEST(SessionMessagesTest, AnyPayloadIsATerminateMessage) {
  // The payload is not judged at all: even a log ID of the wrong type, which is a number here,
  // does not throw.
  for (const char* text : {"", "{}", "garbage", R"({"logID":"L"})", R"({"logID":5})", "{} "}) {
    EXPECT_TRUE(TerminateMessage::fromJson(text)) << text;
  }
}

TEST(SessionMessagesTest, Equality) {
  const HelloMessage hello("c", {sessionConfig, featuredConfig}, "tool", "1");
  EXPECT_EQ(hello, HelloMessage("c", {sessionConfig, featuredConfig}, "tool", "1"));
  // The order of the configurations counts, so the same two in reverse make a different hello.
  EXPECT_NE(hello, HelloMessage("c", {featuredConfig, sessionConfig}, "tool", "1"));
  EXPECT_NE(hello, HelloMessage("c", {sessionConfig, featuredConfig}, "tool", "2"));
  EXPECT_NE(hello, HelloMessage("c", {sessionConfig, featuredConfig}, "other", "1"));
  EXPECT_NE(hello, HelloMessage("d", {sessionConfig, featuredConfig}, "tool", "1"));

  const HelloReply reply("s", {sessionResolution}, exchange::IDType(1, 2), "srv", "1");
  EXPECT_EQ(reply, HelloReply("s", {sessionResolution}, exchange::IDType(1, 2), "srv", "1"));
  EXPECT_NE(reply, HelloReply("s", {sessionResolution}, exchange::IDType(1, 3), "srv", "1"));
  EXPECT_NE(reply, HelloReply("s", {sessionResolution}, exchange::IDType(0, 2), "srv", "1"));
  EXPECT_NE(reply, HelloReply("s", {}, exchange::IDType(1, 2), "srv", "1"));

  const ErrorMessage error("m", Severity::Error, "E", 1);
  EXPECT_EQ(error, ErrorMessage("m", Severity::Error, "E", 1));
  EXPECT_NE(error, ErrorMessage("n", Severity::Error, "E", 1));
  EXPECT_NE(error, ErrorMessage("m", Severity::Critical, "E", 1));
  EXPECT_NE(error, ErrorMessage("m", Severity::Error, "F", 1));
  EXPECT_NE(error, ErrorMessage("m", Severity::Error, "E", 2));

  // A probe equals its answer.
  EXPECT_EQ(PingMessage(4, "x", false), PingMessage(4, "x", true));
  // The ID and the text still count; only the reply flag is left out of the comparison.
  EXPECT_NE(PingMessage(4, "x", false), PingMessage(5, "x", false));
  EXPECT_NE(PingMessage(4, "x", false), PingMessage(4, "y", false));

  EXPECT_EQ(TerminateMessage(), TerminateMessage());
  // Casting to the base class makes operands of different classes comparable. Messages that carry
  // no parts of their own must still differ by class.
  EXPECT_NE(static_cast<const exchange::Message&>(TerminateMessage()),
            static_cast<const exchange::Message&>(StartTerminationMessage()));
  EXPECT_NE(static_cast<const exchange::Message&>(HelloMessage()), static_cast<const exchange::Message&>(HelloReply()));
}

TEST(SessionMessagesTest, LocalMessagesCarryTheirParts) {
  auto promise = std::make_shared<std::promise<std::string>>();
  const StartPingMessage start("text", promise);
  EXPECT_EQ(start.message(), "text");
  // Compares the pointers, so the message must hold the very promise it was given and not another
  // one.
  EXPECT_EQ(start.promise(), promise);
  EXPECT_EQ(CancelMessage(), CancelMessage());
}

// --- Serializers ---

TEST(SessionSerializersTest, TagsTypesAndWireVersions) {
  // The tag, the class and the wire version are what a serializer says about itself. A change to a
  // tag or version here also changes what a peer sees.
  for (const SerializerCase& c : serializerCases()) {
    EXPECT_EQ(c.serializer->tag(), c.tag);
    EXPECT_EQ(c.serializer->type(), c.type) << c.tag;
    EXPECT_EQ(c.serializer->wireVersion(), (std::pair<unsigned int, unsigned int>(1, 0))) << c.tag;
  }
}

TEST(SessionSerializersTest, OneRootFrameOutAndTheSameMessageBack) {
  for (const SerializerCase& c : serializerCases()) {
    SCOPED_TRACE(c.tag);
    // A new stream for each case, so that the count of one frame below holds for this serializer
    // alone.
    auto stream = std::make_shared<RecordingStream>();
    // The third argument is the index for the first frame and the result is the next free one:
    // starting at 2 and writing one frame gives 3.
    EXPECT_EQ(c.serializer->serialize(c.sample, 1001, 2, stream, nullptr, context), 3u);
    ASSERT_EQ(stream->frames.size(), 1u);
    // Cast as a pointer, so a frame of another class gives null and a readable test failure
    // instead of an exception.
    const auto* frame = dynamic_cast<const framing::TaggedFrame*>(stream->frames[0].get());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->type(), framing::FrameType::Root);
    EXPECT_EQ(frame->tag(), c.tag);
    EXPECT_EQ(frame->streamID(), 1001u);
    EXPECT_EQ(frame->index(), 2u);

    // The payload is copied into a new message, where it sits at index 1 whatever index it was
    // sent with. Reading therefore depends on the index passed to deserialize(), not on the one in
    // the sent frame.
    auto received = receivedMessage(c.tag, std::string(frame->dataView()));
    const MessagePtr back = c.serializer->deserialize(1, received, nullptr, context);
    ASSERT_TRUE(back);
    // Through a reference to the base class, typeid gives the class of the object itself, which
    // shows that the serializer built the concrete message.
    const auto& backMessage = *back;
    EXPECT_EQ(typeid(backMessage), c.type);
    EXPECT_EQ(*back, *c.sample);
    EXPECT_FALSE(received->frame(1)) << "the root frame is taken out of the message";
  }
}

TEST(SessionSerializersTest, FrameThatIsNotTaggedIsABadCast) {
  for (const SerializerCase& c : serializerCases()) {
    auto received = std::make_unique<message::Message>(2, c.tag, 7, "");
    // Puts a frame of another class where the root frame is expected. Index 0, under which nothing
    // was appended here, must fail in the same way as index 1.
    received->append(std::make_unique<framing::EndMessage>(2, 1, "nested"));
    received->close();
    EXPECT_THROW(c.serializer->deserialize(0, received, nullptr, context), std::bad_cast) << c.tag;
    EXPECT_THROW(c.serializer->deserialize(1, received, nullptr, context), std::bad_cast) << c.tag;

    // A root frame already taken out of its slot.
    auto once = receivedMessage(c.tag, "{}");
    // "{}" is readable for all five classes without an exception, though the hello and its reply
    // give null. The frame is taken out even then, so the second call finds an empty slot.
    c.serializer->deserialize(1, once, nullptr, context);
    EXPECT_THROW(c.serializer->deserialize(1, once, nullptr, context), std::bad_cast) << c.tag;
  }
}

TEST(SessionSerializersTest, HelloSerializersSkipOtherClasses) {
  auto stream = std::make_shared<RecordingStream>();
  const MessagePtr reply =
      boost::make_shared<HelloReply>("s", std::vector{sessionResolution}, exchange::IDType(), "", "");
  const MessagePtr hello = boost::make_shared<HelloMessage>("c", std::vector{sessionConfig}, "", "");
  // A skipped message returns the index it was given, 2 and 1 here, so the caller's numbering goes
  // on without a gap.
  EXPECT_EQ(HelloMessageSerializer().serialize(reply, 1001, 2, stream, nullptr, context), 2u);
  EXPECT_EQ(HelloReplySerializer().serialize(hello, 1001, 1, stream, nullptr, context), 1u);
  EXPECT_TRUE(stream->frames.empty());
}

TEST(SessionSerializersTest, EmptyHelloIsAnEmptyFrameAndReadsAsNull) {
  // The braces copy the two cases, so they outlive the temporary vectors they come from.
  for (const SerializerCase& c : {serializerCases()[0], serializerCases()[1]}) {
    auto stream = std::make_shared<RecordingStream>();
    // Both branches are converted to MessagePtr because the conditional operator needs one common
    // type.
    const MessagePtr empty = c.type == typeid(HelloMessage) ? MessagePtr(boost::make_shared<HelloMessage>())
                                                            : MessagePtr(boost::make_shared<HelloReply>());
    // An empty hello still takes a frame and moves the index from 1 to 2, unlike a message of the
    // wrong class, which writes nothing.
    EXPECT_EQ(c.serializer->serialize(empty, 1001, 1, stream, nullptr, context), 2u);
    ASSERT_EQ(stream->frames.size(), 1u);
    EXPECT_EQ(stream->frames[0]->dataLength(), 0u) << c.tag;
    // The recorded frame itself is moved into the message, so the stream ID 1001 and the index 1
    // used for sending are repeated here.
    auto received = std::make_unique<message::Message>(1001, c.tag, 7, "");
    received->append(std::move(stream->frames[0]));
    received->close();
    EXPECT_FALSE(c.serializer->deserialize(1, received, nullptr, context)) << c.tag;
  }
}

TEST(SessionSerializersTest, UndecodablePayloadsNeverGiveNullForControlMessages) {
  auto error = receivedMessage("s:ErrorMessage", "");
  const auto readError =
      boost::dynamic_pointer_cast<const ErrorMessage>(ErrorMessageSerializer().deserialize(1, error, nullptr, context));
  ASSERT_TRUE(readError);
  EXPECT_EQ(readError->message(), "Undefined, missing error.");

  // "[1]" is valid JSON but not an object, and it is treated like unreadable text: the result is
  // the substitute probe, not a conversion error.
  auto ping = receivedMessage("s:PingMessage", "[1]");
  const auto readPing =
      boost::dynamic_pointer_cast<const PingMessage>(PingMessageSerializer().deserialize(1, ping, nullptr, context));
  ASSERT_TRUE(readPing);
  EXPECT_EQ(readPing->message(), "Undefined");

  auto terminate = receivedMessage("s:TerminateMessage", "\x01\x02");
  EXPECT_TRUE(boost::dynamic_pointer_cast<const TerminateMessage>(
      TerminateMessageSerializer().deserialize(1, terminate, nullptr, context)));
}

using SessionSerializersDeathTest = ::testing::Test;

// The control serializers do not skip a message of another class as the hello serializers do: they
// end the process. EXPECT_DEATH runs each call in a child process and matches what that child
// prints to stderr.
TEST(SessionSerializersDeathTest, ControlSerializersRequireTheirOwnClass) {
  // The threadsafe style starts the test program afresh for the child instead of only forking, so
  // threads in the parent cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const MessagePtr hello = boost::make_shared<HelloMessage>("c", std::vector{sessionConfig}, "", "");
  auto stream = std::make_shared<RecordingStream>();
  // The pattern spells the failed condition with its parentheses escaped. It includes the variable
  // name used in the serializer, so renaming that variable means changing the pattern as well.
  EXPECT_DEATH(ErrorMessageSerializer().serialize(hello, 2, 1, stream, nullptr, context),
               "static_cast<bool>\\(error\\)");
  EXPECT_DEATH(PingMessageSerializer().serialize(hello, 2, 1, stream, nullptr, context), "static_cast<bool>\\(ping\\)");
  EXPECT_DEATH(TerminateMessageSerializer().serialize(hello, 2, 1, stream, nullptr, context),
               "static_cast<bool>\\(msg\\)");
}

}  // namespace
