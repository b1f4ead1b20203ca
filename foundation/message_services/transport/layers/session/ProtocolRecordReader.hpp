#pragma once
// Reads the text of a hello or a hello reply straight, in the exact form their writers give
// (compact, members in key order, strings without escapes, version components as plain
// integers), without building JSON values. The first thing outside that form makes the reading
// fail; the caller then reads the text by the general JSON rules, so a text that this reader
// accepts reads exactly as it would have there, and every other text reads as before.
//
// The reader refers to the text (the caller keeps it alive) and copies what it answers.
//
// Thread safety: a reader is used by one thread at a time.

#include "foundation/message_services/transport/layers/session/MessageProtocolConfig.hpp"
#include "foundation/message_services/transport/layers/session/MessageProtocolResolution.hpp"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace foundation::msg_svc::transport::layers::session {

class ProtocolRecordReader {
 public:
  explicit ProtocolRecordReader(std::string_view text) : cur_(text.data()), end_(text.data() + text.size()) {}

  /// The whole text has been read.
  bool atEnd() const { return cur_ == end_; }

  /// An object whose keys are all among `keys` and come in their order (each at most once):
  /// `member(i)` reads the value of keys[i] and answers whether it could. Answers false at the
  /// first key or value outside that form.
  template <class Member>
  bool object(std::initializer_list<std::string_view> keys, Member&& member) {
    if (!privateTake('{')) return false;
    if (privateTake('}')) return true;
    std::size_t next = 0;
    for (;;) {
      std::string_view name;
      if (!privateKey(name)) return false;
      const std::string_view* const begin = keys.begin();
      std::size_t index = next;
      while (index < keys.size() && begin[index] != name) ++index;
      if (index == keys.size()) return false;
      next = index + 1;
      if (!member(index)) return false;
      if (privateTake('}')) return true;
      if (!privateTake(',')) return false;
    }
  }

  /// A string without escapes, copied into `out`.
  bool string(std::string& out);

  /// The record lists as ProtocolRecordJson::writeList writes them, read by the list rule
  /// (records that are not valid are dropped).
  bool list(std::vector<MessageProtocolConfig>& out);
  bool list(std::vector<MessageProtocolResolution>& out);

 private:
  bool privateTake(char c) {
    if (cur_ == end_ || *cur_ != c) return false;
    ++cur_;
    return true;
  }
  // A string without escapes, as a view into the text.
  bool privateView(std::string_view& out);
  // A key and its colon.
  bool privateKey(std::string_view& out) { return privateView(out) && privateTake(':'); }
  // A version object {"major":M,"minor":N}, both plain integers of at most nine digits.
  bool privateVersion(std::pair<unsigned int, unsigned int>& out);
  bool privateInteger(unsigned int& out);
  template <class Record, class Read>
  bool privateArray(std::vector<Record>& out, Read&& read);

  const char* cur_;
  const char* const end_;
};

}  // namespace foundation::msg_svc::transport::layers::session
