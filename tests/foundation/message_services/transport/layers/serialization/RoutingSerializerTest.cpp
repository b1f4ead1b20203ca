#include "foundation/message_services/transport/layers/serialization/RoutingSerializer.hpp"

#include "StreamTestSupport.hpp"

#include "foundation/message_services/transport/layers/message/Message.hpp"
#include "foundation/message_services/transport/layers/message/MessageStream.hpp"
#include "platform/carrier/framing/FrameType.hpp"
#include "platform/carrier/framing/StringFrame.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"
#include "platform/json/ParserException.hpp"
#include "platform/json/Value.hpp"
#include "platform/json/Writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace ser = foundation::msg_svc::transport::layers::serialization;
namespace msg = foundation::msg_svc::transport::layers::message;
namespace framing = foundation::vorant::carrier::framing;
namespace json = foundation::json;
using foundation::msg_svc::exchange::Address;
using foundation::msg_svc::exchange::IDType;
using foundation::msg_svc::exchange::Routing;
using ser::RoutingSerializer;
using serialization_test::RecordingStream;

namespace {

Routing routing(std::string dstExchange, std::string dstQueue, IDType id, bool requestReply,
                std::string srcExchange = "exB", std::string srcQueue = "q2") {
  return Routing(Address(std::move(dstExchange), std::move(dstQueue)),
                 Address(std::move(srcExchange), std::move(srcQueue)), id, requestReply);
}

// The text the JSON writer makes of the routing's object: what the routing text must equal.
std::string writerText(const Routing& r, bool withRequestReply) {
  json::Object object{
      {"dstExchange", r.getDestination().getExchangeName()},
      {"dstQueue", r.getDestination().getQueueName()},
      {"id", r.getID().toString()},
      {"srcExchange", r.getSource().getExchangeName()},
      {"srcQueue", r.getSource().getQueueName()},
  };
  if (withRequestReply) object.emplace("requestReply", r.getRequestReply());
  return json::serialize(object);
}

TEST(RoutingSerializerTest, StaticsAndSerializerIdentity) {
  const RoutingSerializer serializer;
  EXPECT_EQ("exchange::Routing", RoutingSerializer::frameTag);
  EXPECT_EQ(typeid(Routing), RoutingSerializer::componentType);
  EXPECT_EQ(std::make_pair(1u, 0u), RoutingSerializer::wireVersion);
  EXPECT_EQ("exchange::Routing", serializer.tag());
  EXPECT_EQ(typeid(Routing), serializer.type());
  const RoutingSerializer copy(serializer);
  EXPECT_EQ(serializer.tag(), copy.tag());
}

TEST(RoutingSerializerTest, WritesMembersInKeyOrder) {
  const Routing r = routing("exA", "q1", IDType(26, 0), false);
  EXPECT_EQ(
      R"({"dstExchange":"exA","dstQueue":"q1","id":"0x1a 0","requestReply":false,"srcExchange":"exB","srcQueue":"q2"})",
      RoutingSerializer::toJSON(r, true));
  EXPECT_EQ(R"({"dstExchange":"exA","dstQueue":"q1","id":"0x1a 0","srcExchange":"exB","srcQueue":"q2"})",
            RoutingSerializer::toJSON(r, false));
  // A set flag is written whatever the caller asks for.
  EXPECT_EQ(
      R"({"dstExchange":"exA","dstQueue":"q1","id":"0 0x2","requestReply":true,"srcExchange":"exB","srcQueue":"q2"})",
      RoutingSerializer::toJSON(routing("exA", "q1", IDType(0, 2), true), false));
}

TEST(RoutingSerializerTest, TextEqualsTheJsonWriterAndReadsBack) {
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::vector<Routing> cases = {
      routing("exA", "q1", IDType(26, 0), false),
      routing("", "", IDType(), false, "", ""),
      routing("exA", "/TransportMonitor/exB", IDType(-1, 1), true),
      routing("quote\"back\\slash", "tab\tnew\nline", IDType(min, max), true),
      routing("ctl\x01\x1f\x7f", "sl/ash", IDType(0x123456789abcdef0, -2), false, "caf\xc3\xa9", "\xe2\x82\xac"),
      routing(std::string(300, 'x'), std::string("nul\0byte", 8), IDType(1, -1), false),
      // Beyond the writer's buffer on the stack, without and with an escape.
      routing(std::string(600, 'x'), "q1", IDType(3, 4), true),
      routing(std::string(600, 'x'), "q\"1", IDType(3, 4), true),
  };
  for (const Routing& r : cases) {
    SCOPED_TRACE(writerText(r, true));
    for (const bool always : {true, false}) {
      const std::string text = RoutingSerializer::toJSON(r, always);
      EXPECT_EQ(writerText(r, always || r.getRequestReply()), text);
      const Routing back = RoutingSerializer::toRouting(text);
      EXPECT_EQ(r, back);
      EXPECT_EQ(r.getID(), back.getID());
    }
    EXPECT_EQ(writerText(r, true), RoutingSerializer::makeFrame(r, 1001, 1)->dataString());
    RoutingSerializer::TextBuffer buffer;
    std::string spill = "left over";
    EXPECT_EQ(writerText(r, true), RoutingSerializer::writeText(r, buffer, spill));
  }
}

// A thread writes a routing with the names and flag of its last text as that text with the new
// id: a run of routings that differ from the one before in one part at a time, each written text
// compared with the JSON writer's.
TEST(RoutingSerializerTest, TextsWrittenAfterTheThreadsLastTextEqualTheJsonWriter) {
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const std::vector<Routing> run = {
      routing("exA", "q1", IDType(), false),
      routing("exA", "q1", IDType(), false),                // the same again
      routing("exA", "q1", IDType(min, -1), false),         // the longest id
      routing("exA", "q1", IDType(0, 0x1f), false),         // a shorter one
      routing("exA", "q1", IDType(0, 0x1f), true),          // the flag
      routing("exA", "q2", IDType(0, 0x1f), true),          // a name of the same length
      routing("exA", "q2", IDType(0, 0x1f), true, "exC"),   // the source's exchange
      routing("exA", "q2", IDType(0, 0x1f), true, "exC", "q"),  // a shorter source queue
      routing("exA", "q2", IDType(0, 0x1f), true, "exC", "q\\"),  // a name to escape: spilled
      routing("exA", "q2", IDType(5, 6), true, "exC", "q"),  // the last text is the one before
      routing("exAB", "q", IDType(5, 6), true, "exC", "q"),  // the same bytes, cut elsewhere
      routing("", "", IDType(5, 6), true, "", ""),           // empty names
      routing("", "", IDType(7, 8), true, "", ""),
      routing(std::string(290, 'x'), "q1", IDType(1, 2), false),  // beyond the remembered length
      routing(std::string(290, 'x'), "q1", IDType(3, 4), false),
      routing(std::string(150, 'y'), "q1", IDType(3, 4), false),  // exactly the remembered length
      routing(std::string(150, 'y'), "q1", IDType(min, min), false),
      routing(std::string(150, 'y'), std::string(100, 'z'), IDType(min, min), true, std::string(100, 'w'),
              std::string(100, 'v')),  // beyond the stack buffer: spilled
      routing("exA", "q1", IDType(9, 9), false),
      // Names of the same length that differ in one byte, first, inside or last, for each way
      // the names are compared (a few bytes, a word or two, more).
      routing("abcde", "queue-one", IDType(9, 9), false, "exchange-name-16", "queue-name-of-17b"),
      routing("abXde", "queue-one", IDType(9, 9), false, "exchange-name-16", "queue-name-of-17b"),
      routing("abXde", "queue-onE", IDType(9, 9), false, "exchange-name-16", "queue-name-of-17b"),
      routing("abXde", "queue-onE", IDType(9, 9), false, "Exchange-name-16", "queue-name-of-17b"),
      routing("abXde", "queue-onE", IDType(9, 9), false, "Exchange-name-16", "queue-name-of-17c"),
      routing("abXde", "queue-onE", IDType(9, 9), false, "Exchange-nameX16", "queue-name-of-17c"),
      routing("abXde", "queue-onE", IDType(9, 9), false, "Exchange-nameX16", "queue-nameXof-17c"),
      routing("abXde", "queue-onE", IDType(9, 10), false, "Exchange-nameX16", "queue-nameXof-17c"),
  };
  const auto writeRun = [&run](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < run.size(); ++i) {
        SCOPED_TRACE(i);
        const Routing& r = run[i];
        RoutingSerializer::TextBuffer buffer;
        std::string spill;
        ASSERT_EQ(writerText(r, true), RoutingSerializer::writeText(r, buffer, spill));
        // The alias form (names given one by one) remembers and matches the same way.
        ASSERT_EQ(writerText(r, true),
                  RoutingSerializer::writeText(r.getDestination().getExchangeName(), r.getDestination().getQueueName(),
                                               r.getSource().getExchangeName(), r.getSource().getQueueName(), r.getID(),
                                               r.getRequestReply(), buffer, spill));
      }
    }
  };
  writeRun(1);
  // Threads writing at once keep their own last texts.
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(writeRun, 50);
  for (auto& thread : threads) thread.join();
}

// The frame's text is checked for bytes to escape sixteen, eight or four bytes at a time (the last
// block overlapping the one before), or byte by byte: every byte that needs an escape must be found at
// any position of a name, and no other byte may be taken for one.
TEST(RoutingSerializerTest, FrameTextEqualsTheJsonWriterWhereverAByteNeedsAnEscape) {
  const std::string escaped{'"', '\\', '\0', '\x01', '\x1f', '\x7f'};
  const std::string plain{' ', '!', '#', '[', ']', '~', '\x80', '\xdf', '\xff'};
  for (const std::size_t length : {1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 31u, 32u, 33u, 47u}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const std::string* bytes : {&escaped, &plain}) {
        for (const char c : *bytes) {
          std::string name(length, 'n');
          name[at] = c;
          SCOPED_TRACE(testing::Message() << "length " << length << ", byte " << int{static_cast<unsigned char>(c)}
                                          << " at " << at);
          // The name in each of the four places.
          const std::vector<Routing> cases = {
              routing(name, "q1", IDType(1, 2), false),
              routing("exA", name, IDType(1, 2), true),
              routing("exA", "q1", IDType(1, 2), false, name),
              routing("exA", "q1", IDType(1, 2), true, "exB", name),
          };
          for (const Routing& r : cases) {
            const auto frame = RoutingSerializer::makeFrame(r, 1001, 1);
            ASSERT_EQ(writerText(r, true), frame->dataString());
            ASSERT_EQ(r, RoutingSerializer::toRouting(frame->dataString()));
            RoutingSerializer::TextBuffer buffer;
            std::string spill;
            ASSERT_EQ(frame->dataString(), RoutingSerializer::writeText(r, buffer, spill));
          }
        }
      }
    }
  }
}

TEST(RoutingSerializerTest, FrameFromPartsEqualsFrameFromRouting) {
  for (const Routing& r : {routing("exA", "q1", IDType(26, 0), false),
                           routing("ex\"A", "", IDType(-1, 7), true, "", "q\n2")}) {
    const auto fromRouting = RoutingSerializer::makeFrame(r, 1001, 3);
    const auto fromParts = RoutingSerializer::makeFrame(
        r.getDestination().getExchangeName(), r.getDestination().getQueueName(), r.getSource().getExchangeName(),
        r.getSource().getQueueName(), r.getID(), r.getRequestReply(), 1001, 3);
    EXPECT_EQ(fromRouting->header(), fromParts->header());
    EXPECT_EQ(fromRouting->dataString(), fromParts->dataString());
    RoutingSerializer::TextBuffer buffer;
    std::string spill;
    EXPECT_EQ(fromParts->dataString(),
              RoutingSerializer::writeText(r.getDestination().getExchangeName(), r.getDestination().getQueueName(),
                                           r.getSource().getExchangeName(), r.getSource().getQueueName(), r.getID(),
                                           r.getRequestReply(), buffer, spill));
  }
}

TEST(RoutingSerializerTest, IdWordsAreLowercaseTwosComplementHex) {
  EXPECT_EQ("0xffffffffffffffff 0", RoutingSerializer::idToText(IDType(-1, 0)));
  EXPECT_EQ("0x8000000000000000 0x7fffffffffffffff",
            RoutingSerializer::idToText(IDType(std::numeric_limits<std::int64_t>::min(),
                                               std::numeric_limits<std::int64_t>::max())));
  EXPECT_EQ("0 0", RoutingSerializer::idToText(IDType()));
  EXPECT_EQ(IDType(-1, 0), RoutingSerializer::textToID("0xffffffffffffffff 0"));
  EXPECT_EQ(IDType(-1, 0), RoutingSerializer::toRouting(RoutingSerializer::toJSON(
                                                            routing("a", "b", IDType(-1, 0), false), true))
                               .getID());
}

TEST(RoutingSerializerTest, IdTextReadingIsLenient) {
  struct Case {
    const char* text;
    IDType id;
  };
  const Case cases[] = {
      {"0x1a 0", IDType(26, 0)},
      {"1a 2B", IDType(26, 43)},            // without prefix, either case
      {"0X1A\t\n 0x2", IDType(26, 2)},      // any white space between
      {"  0x1a 0x2  ", IDType(26, 2)},
      {"0x1a", IDType(26, 0)},              // second word missing
      {"", IDType(0, 0)},
      {"zz 0x5", IDType(0, 0)},             // first word unreadable: both 0
      {"0x 5", IDType(0, 0)},               // prefix without digits
      {"0x1a zz", IDType(26, 0)},
      {"-1 5", IDType(0, 0)},               // no sign in the id text
      {"0x10000000000000000 5", IDType(0, 0)},  // beyond 64 bits
      {"0x00000000000000001a 1", IDType(26, 1)},  // leading zeros are not significant
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.id, RoutingSerializer::textToID(c.text));
  }
}

TEST(RoutingSerializerTest, ReadsAnyWellFormedObject) {
  // White space, another member order, escapes, extra members: the general reader's road.
  const Routing r = RoutingSerializer::toRouting(
      "{ \"srcQueue\" : \"q2\", \"srcExchange\":\"exB\",\n\"id\":\"0x1a 0x1\", \"dstQueue\":\"q\\u00e91\","
      "\"dstExchange\":\"e\\\"x\", \"extra\": [1, {\"a\": null}], \"requestReply\": true}");
  EXPECT_EQ(routing("e\"x", "q\xc3\xa9" "1", IDType(26, 1), true), r);

  const Routing noFlag =
      RoutingSerializer::toRouting(R"({"dstExchange":"a","dstQueue":"b","id":"0 0","srcExchange":"c","srcQueue":"d"})");
  EXPECT_FALSE(noFlag.getRequestReply());
  EXPECT_EQ(routing("a", "b", IDType(), false, "c", "d"), noFlag);

  // Duplicate members: the first one read stays.
  EXPECT_EQ("a", RoutingSerializer::toRouting(
                     R"({"dstExchange":"a","dstExchange":"z","dstQueue":"b","id":"0 0","srcExchange":"c","srcQueue":"d"})")
                     .getDestination()
                     .getExchangeName());
}

TEST(RoutingSerializerTest, MissingOrMistypedMembersThrow) {
  const std::string full = R"({"dstExchange":"a","dstQueue":"b","id":"0 0","srcExchange":"c","srcQueue":"d"})";
  for (const char* member : {"id", "dstExchange", "dstQueue", "srcExchange", "srcQueue"}) {
    SCOPED_TRACE(member);
    json::Object object{{"dstExchange", "a"}, {"dstQueue", "b"}, {"id", "0 0"}, {"srcExchange", "c"}, {"srcQueue", "d"}};
    object.erase(member);
    try {
      RoutingSerializer::toRouting(json::serialize(object));
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ("invalid map<K, T> key", e.what());
    }
    object.emplace(member, 5.0);
    try {
      RoutingSerializer::toRouting(json::serialize(object));
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("invalid conversion: double to string", e.what());
    }
  }
  try {
    RoutingSerializer::toRouting(
        R"({"dstExchange":"a","dstQueue":"b","id":"0 0","requestReply":"yes","srcExchange":"c","srcQueue":"d"})");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("invalid conversion: string to bool", e.what());
  }
}

TEST(RoutingSerializerTest, MalformedOrIncompleteTextThrowsParserException) {
  const std::string valid = RoutingSerializer::toJSON(routing("exA", "q1", IDType(26, 0), false), true);
  struct Case {
    std::string text;
    json::ParseResult code;
    std::size_t offset;
  };
  const Case cases[] = {
      {valid + "\n", json::ParseResult::success, valid.size()},
      {valid + " ", json::ParseResult::success, valid.size()},
      {" " + valid, json::ParseResult::expected_object, 0},
      {"", json::ParseResult::unexpected_end, 0},
      {"[]", json::ParseResult::expected_object, 0},
      {valid.substr(0, valid.size() - 1), json::ParseResult::unexpected_end, valid.size() - 1},
      {R"({"dstExchange":"a",})", json::ParseResult::expected_string, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      RoutingSerializer::toRouting(c.text);
      ADD_FAILURE() << "no exception";
    } catch (const json::ParserException& e) {
      EXPECT_EQ(c.code, e.code());
      EXPECT_EQ(c.offset, e.offset());
      const std::string what = e.what();
      const std::string description =
          c.code == json::ParseResult::success ? "Parse incomplete" : json::get_parse_result_description(c.code);
      char code[8];
      std::snprintf(code, sizeof code, "%04d", static_cast<int>(c.code));
      EXPECT_EQ(0u, what.find(std::string("JSON ParserException (E") + code + "): " + description + " (Line 1, Column " +
                              std::to_string(c.offset) + ")"))
          << what;
    }
  }
}

TEST(RoutingSerializerTest, SerializeWritesOneStringFrameAndDeserializeTakesItOut) {
  const RoutingSerializer serializer;
  const auto stream = std::make_shared<RecordingStream>();
  const Routing r = routing("exA", "q1", IDType(26, 0), false);
  const ser::SerializationContext context;

  EXPECT_EQ(2u, serializer.serialize(r, 1001, 1, stream, nullptr, context));
  ASSERT_EQ(1u, stream->frames.size());
  const auto* frame = dynamic_cast<const framing::StringFrame*>(stream->frames[0].get());
  ASSERT_NE(nullptr, frame);
  EXPECT_EQ(framing::FrameType::Routing, frame->type());
  EXPECT_EQ(1001u, frame->streamID());
  EXPECT_EQ(1u, frame->index());
  EXPECT_EQ("", frame->label());
  EXPECT_EQ("", frame->tag());
  EXPECT_EQ(RoutingSerializer::toJSON(r, true), frame->dataString());  // requestReply always on the wire

  // Read back from a closed message that holds it as frame 1.
  auto message = std::make_unique<msg::Message>(1001, "m", 7, "");
  message->append(std::move(stream->frames[0]));
  message->close();
  ASSERT_EQ(1u, message->routing());
  EXPECT_EQ(r, serializer.deserialize(1, message, nullptr, context));
  EXPECT_EQ(nullptr, message->frame(1));  // taken out
  EXPECT_EQ(3u, message->size());
}

TEST(RoutingSerializerTest, DeserializeRefusesAFrameThatIsNoStringFrame) {
  const RoutingSerializer serializer;
  auto message = std::make_unique<msg::Message>(1001, "m", 7, "");
  message->append(std::make_unique<framing::TaggedFrame>(framing::FrameType::Root, 1001, "t",
                                                         framing::DataBlock::copyOf("{}"), 1));
  message->close();
  EXPECT_THROW(serializer.deserialize(1, message, nullptr, ser::SerializationContext()), std::bad_cast);
  EXPECT_NE(nullptr, message->frame(1));  // left where it was
}

// The shared form reads exactly what toRouting reads, on the canonical shortcut and off it: every
// cut of a canonical text, and texts that leave the shortcut at each of its steps.
TEST(RoutingSerializerTest, SharedRoutingReadsWhatToRoutingReads) {
  const auto outcome = [](auto read, const std::string& text) -> std::string {
    try {
      const Routing r = read(text);
      std::ostringstream os;
      os << r << (r.getRequestReply() ? " rr" : " -");
      return os.str();
    } catch (const json::ParserException& e) {
      return "parser " + std::to_string(static_cast<int>(e.code())) + " at " + std::to_string(e.offset());
    } catch (const std::exception& e) {
      return std::string("other ") + e.what();
    }
  };
  const auto plain = [](const std::string& text) { return RoutingSerializer::toRouting(text); };
  const auto shared = [](const std::string& text) { return *RoutingSerializer::toSharedRouting(text); };
  std::vector<std::string> texts;
  for (const Routing& r : {routing("exA", "q1", IDType(26, 0), false), routing("bench-server", "/bench/sink",
                                                                              IDType(-5, 0x7fffffffffffffff), true),
                           routing("", "", IDType(), false, "", "")}) {
    const std::string text = RoutingSerializer::toJSON(r, true);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) texts.push_back(text.substr(0, cut));
    texts.push_back(RoutingSerializer::toJSON(r, false));
    for (std::size_t at = 0; at < text.size(); ++at) {
      std::string changed = text;
      changed[at] = changed[at] == '"' ? '\'' : '"';
      texts.push_back(changed);
    }
  }
  texts.push_back(R"({"dstExchange":"a\"b","dstQueue":"q","id":"0 0","srcExchange":"c","srcQueue":"d"})");
  texts.push_back(R"({"dstExchange":"a","dstQueue":"q","id":"0 0","requestReply":maybe,"srcExchange":"c","srcQueue":"d"})");
  // A blank after the opening brace means nothing to JSON but leaves the shortcut at once: the
  // general reader's result, to which the shortcut's must be equal (or both fail).
  const auto general = [&](const std::string& text) {
    const std::string result = outcome(plain, text.empty() || text[0] != '{' ? text : "{ " + text.substr(1));
    return result.rfind("parser", 0) == 0 ? std::string("fails") : result;
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string read = outcome(plain, text);
    EXPECT_EQ(read, outcome(shared, text));
    EXPECT_EQ(read.rfind("parser", 0) == 0 ? std::string("fails") : read, general(text));
  }
}

// A thread hands out the shared routing it made last again for the same text, and a routing of
// its own for any other text: the same routing object only where the text is the same.
TEST(RoutingSerializerTest, TheSameTextInARowGivesTheSameSharedRouting) {
  const std::string head = R"({"dstExchange":"exA","dstQueue":"q1","id":")";
  const std::string tail = R"(","requestReply":false,"srcExchange":"exB","srcQueue":"q2"})";
  const std::string other = R"({"dstExchange":"exC","dstQueue":"q1","id":"0x1 0x2","srcExchange":"exB","srcQueue":"q2"})";
  struct Step {
    std::string text;
    bool sameAsBefore;
  };
  const std::vector<Step> steps{
      {head + "0x1 0x2" + tail, false}, {head + "0x1 0x2" + tail, true}, {head + "0x1 0x3" + tail, false},
      {head + "0x1 0x3" + tail, true},  {head + "0x1 0x2" + tail, false}, {other, false},
      {other, true},                    {head + "0x1 0x2" + tail, false}, {head + "0x1 0x2" + tail, true},
  };
  std::thread([&] {
    std::shared_ptr<const Routing> before;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.text);
      const std::shared_ptr<const Routing> read = RoutingSerializer::toSharedRouting(step.text);
      EXPECT_EQ(*read, RoutingSerializer::toRouting(step.text));
      EXPECT_EQ(read == before, step.sameAsBefore);
      before = read;
    }
  }).join();
}

// A thread keeps the last text it read and reads only the id again of a text that matches it
// around the id: every text of a sequence that moves between the same text, other ids, ids the
// shortcut refuses and other addresses reads as a thread reads it that never read another.
TEST(RoutingSerializerTest, TextsReadInARowReadAsEachAlone) {
  const auto outcome = [](const std::string& text) -> std::string {
    try {
      const Routing r = RoutingSerializer::toRouting(text);
      const std::shared_ptr<const Routing> shared = RoutingSerializer::toSharedRouting(text);
      std::ostringstream os;
      os << r << (r.getRequestReply() ? " rr" : " -") << (r == *shared ? "" : " shared differs");
      return os.str();
    } catch (const std::exception& e) {
      return std::string("fails ") + e.what();
    }
  };
  const auto alone = [&](const std::string& text) {
    std::string result;
    std::thread([&] { result = outcome(text); }).join();
    return result;
  };
  const std::string head = R"({"dstExchange":"exA","dstQueue":"q1","id":")";
  const std::string tail = R"(","srcExchange":"exB","srcQueue":"q2"})";
  const std::string longQueue(600, 'q');
  const std::vector<std::string> texts{
      head + "0x1 0x2" + tail,
      head + "0x1 0x2" + tail,
      head + "0x1a 0x3" + tail,
      head + "" + tail,
      head + "0x1\",\"x\":\"0" + tail,
      head + "0x1\\\"0" + tail,
      head + R"(0x1","srcExchange":"exD","srcQueue":"q"})" + tail,
      head + R"(0x1","dstQueue":"q3)" + tail,
      head + "0x5 0x6" + tail,
      R"({"dstExchange":"exA","dstQueue":"q1","id":"0x5 0x6","requestReply":true,"srcExchange":"exB","srcQueue":"q2"})",
      R"({"dstExchange":"exA","dstQueue":"q1","id":"0x7 0x6","requestReply":true,"srcExchange":"exB","srcQueue":"q2"})",
      R"({"dstExchange":"exC","dstQueue":"q1","id":"0x7 0x6","srcExchange":"exB","srcQueue":"q2"})",
      R"({ "dstExchange":"exC","dstQueue":"q1","id":"0x8 0x6","srcExchange":"exB","srcQueue":"q2"})",
      head + "0x9" + tail + "}",
      R"({"dstExchange":"exA","dstQueue":")" + longQueue + R"(","id":"0x1 0","srcExchange":"exB","srcQueue":"q2"})",
      R"({"dstExchange":"exA","dstQueue":")" + longQueue + R"(","id":"0x2 0","srcExchange":"exB","srcQueue":"q2"})",
      head + "0x1 0x2" + tail,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(alone(text), outcome(text));
  }
}

TEST(RoutingSerializerTest, DeserializeSharedReadsTheFrameInPlaceOrRefusesAnotherKind) {
  const Routing r = routing("exA", "q1", IDType(26, 3), true);
  auto message = std::make_unique<msg::Message>(1001, "m", 7, "");
  message->append(RoutingSerializer::makeFrame(r, 1001, 1));
  message->close();
  const std::shared_ptr<const Routing> read = RoutingSerializer::deserializeShared(1, message);
  ASSERT_NE(nullptr, read);
  EXPECT_EQ(r, *read);
  ASSERT_NE(nullptr, message->frame(1)) << "the frame stays with the message";
  // The routing owns its names: it outlives the frame it was read from.
  message.reset();
  EXPECT_EQ(r, *read);

  auto other = std::make_unique<msg::Message>(1001, "m", 7, "");
  other->append(std::make_unique<framing::TaggedFrame>(framing::FrameType::Root, 1001, "t",
                                                       framing::DataBlock::copyOf("{}"), 1));
  other->close();
  EXPECT_THROW(RoutingSerializer::deserializeShared(1, other), std::bad_cast);
  EXPECT_NE(nullptr, other->frame(1));
}

}  // namespace
