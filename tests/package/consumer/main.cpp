// Uses the installed headers and library: reads a JSON object and writes it back.
#include "foundation/message_services/transport/layers/serialization/JsonReader.hpp"
#include "platform/json/Writer.hpp"

#include <cstdio>
#include <string>

int main() {
  const std::string text = R"({"a":[1,"x"],"vxdata":[-1,2],"vxtype":"int64"})";
  const char* cursor = text.data();
  foundation::json::Object object;
  const auto code = foundation::msg_svc::transport::layers::serialization::parseObject(
      cursor, text.data() + text.size(), false, object);
  if (code != foundation::json::ParseResult::success) return 1;
  const std::string written = foundation::json::serialize(object);
  std::printf("%s\n", written.c_str());
  return written == text ? 0 : 2;
}
