// Fuzz target: the readers of the protocol configuration records.
//
// The input is the text form of a record; it is read as each of FeatureRequest,
// MessageProtocolConfig, FeatureResolution and MessageProtocolResolution. Each reader must give a
// record (the default one for text that is not exactly one object) or the documented
// value-conversion error, nothing else; a record read must write and read back to itself.

#include "foundation/message_services/transport/layers/session/FeatureRequest.hpp"
#include "foundation/message_services/transport/layers/session/FeatureResolution.hpp"
#include "foundation/message_services/transport/layers/session/MessageProtocolConfig.hpp"
#include "foundation/message_services/transport/layers/session/MessageProtocolResolution.hpp"

#include "fuzz/FuzzCheck.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

namespace session = foundation::msg_svc::transport::layers::session;

template <class Record, Record (*read)(const std::string&)>
void readAs(const std::string& text) {
  Record record;
  try {
    record = read(text);
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(std::string_view(e.what()).starts_with("invalid conversion: "));
    return;
  }
  FUZZ_CHECK(read(Record::toJson(record)) == record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  readAs<session::FeatureRequest, &session::FeatureRequest::toFeatureRequest>(text);
  readAs<session::MessageProtocolConfig, &session::MessageProtocolConfig::toMessageProtocolConfig>(text);
  readAs<session::FeatureResolution, &session::FeatureResolution::toFeatureResolution>(text);
  readAs<session::MessageProtocolResolution, &session::MessageProtocolResolution::toMessageProtocolResolution>(text);
  return 0;
}
