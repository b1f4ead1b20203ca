// Fuzz target: the routing reader.
//
// The input is the data of a routing frame. Reading it must give a routing or one of the
// documented exceptions (ParserException with a position inside the text, std::out_of_range for
// a missing member, the conversion error for a member of the wrong kind), nothing else. A
// routing read must write and read back to itself, and the id text reader must take any text.

#include "foundation/message_services/transport/layers/serialization/RoutingSerializer.hpp"

#include "fuzz/FuzzCheck.hpp"
#include "platform/json/ParserException.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using foundation::msg_svc::exchange::IDType;
using foundation::msg_svc::exchange::Routing;
using foundation::msg_svc::transport::layers::serialization::RoutingSerializer;

void checkRoundTrip(const Routing& routing) {
  const Routing again = RoutingSerializer::toRouting(RoutingSerializer::toJSON(routing, true));
  FUZZ_CHECK(again == routing);
  const Routing sparse = RoutingSerializer::toRouting(RoutingSerializer::toJSON(routing, false));
  FUZZ_CHECK(sparse == routing);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const IDType id = RoutingSerializer::textToID(text);
  FUZZ_CHECK(RoutingSerializer::textToID(RoutingSerializer::idToText(id)) == id);

  try {
    checkRoundTrip(RoutingSerializer::toRouting(text));
  } catch (const foundation::json::ParserException& e) {
    FUZZ_CHECK(e.offset() <= size);
    FUZZ_CHECK(std::string_view(e.what()).starts_with("JSON ParserException (E"));
  } catch (const std::out_of_range& e) {
    FUZZ_CHECK(std::string_view(e.what()) == "invalid map<K, T> key");
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(std::string_view(e.what()).starts_with("invalid conversion: "));
  }
  return 0;
}
