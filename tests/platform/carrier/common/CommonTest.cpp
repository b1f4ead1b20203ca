/*
 * Checks the small value types that report trouble in the carrier code: an exception that carries
 * a severity and a message ID, the text forms of both, and an in-memory log of bounded size. The
 * text tests go from value to text and back, then feed in malformed text to pin the fallback
 * value. The log tests save a text first and then log the saved object, once past the capacity and
 * once from several threads.
 */
#include "platform/carrier/common/TransportException.hpp"

#include "platform/carrier/common/FastLogger.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace {

using namespace foundation::vorant::common;

TEST(TransportException, CarriesItsFourParts) {
  TransportException e("text", Severity::Fatal, "Class::Error", 17);
  EXPECT_STREQ(e.what(), "text");
  EXPECT_EQ(e.severity(), Severity::Fatal);
  EXPECT_EQ(e.errorID(), "Class::Error");
  EXPECT_EQ(e.messageID(), 17u);
  e.setMessageID(4);
  EXPECT_EQ(e.messageID(), 4u);
  std::ostringstream os;
  os << e;
  EXPECT_EQ(os.str(), "TransportException(errorID = Class::Error, severity = Fatal, messageID = 4): text");
}

// The loop covers the whole byte range, so values without a name must survive too: 9 is written as
// "9" and read back as 9.
TEST(TransportException, SeverityTextFormsRoundTrip) {
  for (unsigned value = 0; value <= 255; ++value) {
    const auto severity = static_cast<Severity>(value);
    EXPECT_EQ(toSeverity(toString(severity)), severity) << value;
  }
  EXPECT_EQ(toString(Severity::Error), "Error");
  EXPECT_EQ(toString(Severity::Critical), "Critical");
  EXPECT_EQ(toString(Severity::Fatal), "Fatal");
  EXPECT_EQ(toString(static_cast<Severity>(9)), "9");
  // Text that is neither a name nor a whole decimal number from 0 to 255 falls back to Error
  // without throwing.
  for (const char* text : {"", "error", "256", "-1", " 1", "Fatal ", "1x"}) {
    EXPECT_EQ(toSeverity(text), Severity::Error) << '"' << text << '"';
  }
  EXPECT_EQ(toSeverity("2"), Severity::Fatal);
}

TEST(TransportException, MessageIDTextFormsRoundTrip) {
  for (unsigned long long id : {0ull, 1ull, 1234567890123ull, 18446744073709551615ull}) {
    EXPECT_EQ(toMessageID(toString(id)), id);
  }
  // Malformed text gives 0, which a caller can't tell from a real ID of 0. The long number is
  // 2^64, one past the largest ID.
  for (const char* text : {"", "-5", "+5", " 5", "5 ", "0x10", "18446744073709551616", "abc"}) {
    EXPECT_EQ(toMessageID(text), 0u) << '"' << text << '"';
  }
  EXPECT_EQ(toMessageID("007"), 7u);
}

// With room for 3 records, five calls leave texts 2, 3 and 4, oldest first. recordCount still says
// 5, because it counts what was ever logged and not what is kept.
TEST(FastLogger, KeepsTheMostRecentRecordsUpToItsCapacity) {
  auto logger = FastLogger::create(3);
  for (int i = 0; i < 5; ++i) {
    auto text = logger->save("text " + std::to_string(i));
    logger->log("SerializationStream", "writeEnvelope", "TransportException", *text);
  }
  const auto records = logger->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].text, "text 2");
  EXPECT_EQ(records[2].text, "text 4");
  EXPECT_EQ(records[2].className, "SerializationStream");
  EXPECT_EQ(records[2].operation, "writeEnvelope");
  EXPECT_EQ(records[2].kind, "TransportException");
  EXPECT_EQ(logger->recordCount(), 5u);
  logger->clear();
  EXPECT_TRUE(logger->records().empty());
  EXPECT_EQ(FastLogger::instance(), FastLogger::instance());
}

// The 4 x 200 = 800 records stay below the capacity of 1000, so none may be dropped and both
// counts must agree; a lost update would make one smaller.
TEST(FastLogger, TakesRecordsFromManyThreads) {
  auto logger = FastLogger::create(1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger->log("C", "op", "kind", std::to_string(t));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(logger->recordCount(), 800u);
  EXPECT_EQ(logger->records().size(), 800u);
}

}  // namespace
