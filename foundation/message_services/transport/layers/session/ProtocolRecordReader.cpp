/*
 * Reads the record lists in one forward pass, with `cur_` as the only position. Each `list` nests
 * `object`, `privateArray` and the scalar readers through lambdas that fill the record at hand. A
 * false from any of them ends the whole reading and leaves the cursor and the output half way, so
 * the caller has to start again from the text. A record that is merely not valid is no failure: it
 * is dropped and the reading goes on.
 */
#include "foundation/message_services/transport/layers/session/ProtocolRecordReader.hpp"

#include "foundation/message_services/transport/layers/session/FeatureHandling.hpp"
#include "foundation/message_services/transport/layers/session/FeatureRequest.hpp"
#include "foundation/message_services/transport/layers/session/FeatureResolution.hpp"
#include "foundation/message_services/transport/layers/session/ResolutionStatus.hpp"

#include <cstring>

namespace foundation::msg_svc::transport::layers::session {

// Each record below is built the way its object rule builds it from the same members, and kept
// when the list rule would keep it (valid records only). A record missing a member its object
// rule needs is left to the general reading.

bool ProtocolRecordReader::privateView(std::string_view& out) {
  // Finds the closing quote first and looks for a backslash afterwards. The view points into the
  // text and lives only as long as the text does.
  if (!privateTake('"')) return false;
  const char* const start = cur_;
  const void* quote = std::memchr(cur_, '"', static_cast<std::size_t>(end_ - cur_));
  if (quote == nullptr) return false;
  const char* const stop = static_cast<const char*>(quote);
  // This also covers an escaped quote: in "a\"b" the first quote found is the escaped one, but the
  // backslash lies before it, so the reading fails instead of ending the string at a.
  if (std::memchr(start, '\\', static_cast<std::size_t>(stop - start)) != nullptr) return false;
  out = std::string_view(start, static_cast<std::size_t>(stop - start));
  cur_ = stop + 1;
  return true;
}

bool ProtocolRecordReader::string(std::string& out) {
  std::string_view view;
  if (!privateView(view)) return false;
  // The copy makes `out` independent of the text; on failure `out` keeps what it held.
  out.assign(view);
  return true;
}

bool ProtocolRecordReader::privateInteger(unsigned int& out) {
  // No sign, fraction, exponent or leading zero: the number reads as this integer exactly, and
  // the version rule (plus 0.01, truncated) gives it back unchanged.
  constexpr int maxDigits = 9;
  // Nine digits reach at most 999999999, which fits 32 bits, so the multiplication below cannot
  // overflow. A tenth digit fails the reading.
  if (cur_ == end_ || *cur_ < '0' || *cur_ > '9') return false;
  // A leading zero is a whole number by itself. In "07" the 7 is left standing and the check at
  // the end refuses it.
  if (*cur_ == '0') {
    ++cur_;
    out = 0;
  } else {
    unsigned int value = 0;
    int digits = 0;
    while (cur_ != end_ && *cur_ >= '0' && *cur_ <= '9') {
      if (++digits > maxDigits) return false;
      value = value * 10 + static_cast<unsigned int>(*cur_ - '0');
      ++cur_;
    }
    out = value;
  }
  // The number must be followed by something that cannot continue it. "12}" gives 12, "1.5" stops
  // at the point and fails, and so does a number that ends the text, because a version component
  // is always inside an object.
  return cur_ != end_ && *cur_ != '.' && *cur_ != 'e' && *cur_ != 'E' && (*cur_ < '0' || *cur_ > '9');
}

bool ProtocolRecordReader::privateVersion(std::pair<unsigned int, unsigned int>& out) {
  bool major = false;
  bool minor = false;
  // `object` is content with missing keys, even with {}, so the flags record what was really read.
  // {"major":1} passes `object` but leaves `minor` false, and the version fails.
  const bool read = object({"major", "minor"}, [&](std::size_t index) {
    if (index == 0) return major = privateInteger(out.first);
    return minor = privateInteger(out.second);
  });
  return read && major && minor;
}

template <class Record, class Read>
bool ProtocolRecordReader::privateArray(std::vector<Record>& out, Read&& read) {
  // Records from an earlier reading must not mix with these.
  out.clear();
  if (!privateTake('[')) return false;
  // The empty array is settled before the loop. After a comma the loop insists on another record,
  // so a trailing comma fails.
  if (privateTake(']')) return true;
  for (;;) {
    // A new record on each pass, so that an optional member left out keeps its default instead of
    // the previous record's value.
    Record record;
    if (!read(record)) return false;
    // Dropping is silent: three records of which one has an empty name give two, and the answer is
    // still true.
    if (record.isValid()) out.push_back(std::move(record));
    if (privateTake(']')) return true;
    if (!privateTake(',')) return false;
  }
}

namespace {

// Members present, by key index.
template <std::size_t N>
bool all(const bool (&present)[N]) {
  // Optional members start as true in the caller's array, so only a missing required one gives
  // false here.
  for (const bool p : present)
    if (!p) return false;
  return true;
}

}  // namespace

// The position in the key list, the case label and the flag index are the same number, so a new
// key has to be added to all three, in sorted place. A config without "version" fails the whole
// list here, even if the others are complete.
bool ProtocolRecordReader::list(std::vector<MessageProtocolConfig>& out) {
  return privateArray(out, [this](MessageProtocolConfig& config) {
    bool present[3] = {true, false, false};  // the features are optional
    // Reused for all features of one config. No stale value gets through, because `all(fields)`
    // demands that each feature brings its own "handling".
    std::string handling;
    const bool read = object({"features", "name", "version"}, [&](std::size_t index) {
      switch (index) {
        case 0:
          return privateArray(config.features, [&](FeatureRequest& request) {
            bool fields[3] = {false, false, false};
            const bool ok = object({"handling", "name", "value"}, [&](std::size_t field) {
              switch (field) {
                case 0: return fields[0] = string(handling);
                case 1: return fields[1] = string(request.name);
                default: return fields[2] = string(request.value);
              }
            });
            if (!ok || !all(fields)) return false;
            request.handling = toFeatureHandling(handling);
            // An unknown handling gives the default record, as `fromObject` does, and still
            // answers true so that the remaining features are read.
            if (request.handling == FeatureHandling::undefined) request = FeatureRequest();
            return true;
          });
        case 1: return present[1] = string(config.name);
        default: return present[2] = privateVersion(config.version);
      }
    });
    return read && all(present);
  });
}

// Works as the config list does, but the list key sorts between "name" and "version" here, so the
// required members are numbers 0 and 2.
bool ProtocolRecordReader::list(std::vector<MessageProtocolResolution>& out) {
  return privateArray(out, [this](MessageProtocolResolution& resolution) {
    bool present[3] = {false, true, false};  // the resolutions are optional
    // Reused like `handling` above; each feature must bring its own "status" before this is looked
    // at.
    std::string status;
    const bool read = object({"name", "resolutions", "version"}, [&](std::size_t index) {
      switch (index) {
        case 0: return present[0] = string(resolution.name);
        case 1:
          return privateArray(resolution.resolutions, [&](FeatureResolution& feature) {
            bool fields[3] = {true, false, false};  // the message is optional
            const bool ok = object({"message", "name", "status"}, [&](std::size_t field) {
              switch (field) {
                case 0: return fields[0] = string(feature.message);
                case 1: return fields[1] = string(feature.name);
                default: return fields[2] = string(status);
              }
            });
            if (!ok || !all(fields)) return false;
            feature.status = toResolutionStatus(status);
            // As with an unknown handling: the default record, and the reading goes on.
            if (feature.status == ResolutionStatus::undefined) feature = FeatureResolution();
            return true;
          });
        default: return present[2] = privateVersion(resolution.version);
      }
    });
    return read && all(present);
  });
}

}  // namespace foundation::msg_svc::transport::layers::session
