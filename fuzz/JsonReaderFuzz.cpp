// Fuzz target: the JSON reader.
//
// The input is read as one object, without and with comments. What must hold for every input:
// the reader stays inside the text, leaves the cursor inside it, returns an empty object on
// failure and throws nothing but the documented conversion error of a "vxtype" member that is
// not a string. What it reads is written back and read again: the writer's text must read
// completely, and writing that second reading must give the same text (the writer's forms are
// a fixed point of reading).

#include "foundation/message_services/transport/layers/serialization/JsonReader.hpp"

#include "fuzz/FuzzCheck.hpp"
#include "platform/json/Writer.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using foundation::json::Object;
using foundation::json::ParseResult;
using foundation::msg_svc::transport::layers::serialization::parseObject;

void readBack(const std::string& written) {
  const char* cursor = written.data();
  const char* end = cursor + written.size();
  Object again;
  const ParseResult code = parseObject(cursor, end, false, again);
  FUZZ_CHECK(code == ParseResult::success);
  FUZZ_CHECK(cursor == end);
  FUZZ_CHECK(foundation::json::serialize(again) == written);
}

void readOnce(const char* begin, const char* end, bool allowComments) {
  const char* cursor = begin;
  Object result;
  ParseResult code;
  try {
    code = parseObject(cursor, end, allowComments, result);
  } catch (const std::runtime_error& e) {
    // The one exception the reader lets out: "vxtype" of another kind than string.
    FUZZ_CHECK(std::string_view(e.what()).starts_with("invalid conversion: "));
    return;
  }
  FUZZ_CHECK(cursor >= begin && cursor <= end);
  if (code != ParseResult::success) {
    FUZZ_CHECK(result.empty());
    return;
  }
  FUZZ_CHECK(cursor > begin && cursor[-1] == '}');
  const std::string written = foundation::json::serialize(result);
  // Once written, the value has the writer's forms (non-finite numbers as null, ...).
  const char* wcursor = written.data();
  Object normal;
  FUZZ_CHECK(parseObject(wcursor, written.data() + written.size(), false, normal) == ParseResult::success);
  readBack(foundation::json::serialize(normal));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  readOnce(begin, begin + size, false);
  readOnce(begin, begin + size, true);
  return 0;
}
