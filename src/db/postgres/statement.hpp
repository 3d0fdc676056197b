#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/postgres/binary.hpp"

namespace varrow::db::postgres {

// A statement to prepare. The types given fix the first parameters; the
// server infers the types of the others from their use.
struct PrepareRequest {
  std::string name;  // empty for the unnamed statement
  std::string sql;
  std::vector<TypeOid> param_types;
};

// A prepared statement with the parameter types the server settled on.
struct PreparedStatement {
  std::string name;
  std::vector<TypeOid> param_types;
};

// The values of one execution, by position, each in binary format (or NULL).
// Encoded values are kept in one buffer; texts that exist elsewhere are only
// referred to, so storing a long message copies it once, into libpq's output.
class Params {
 public:
  // A value that `write(buffer)` appends to the buffer.
  template <class Write>
  void push_owned(Write&& write) {
    const std::size_t start = buffer_.size();
    write(buffer_);
    slots_.push_back(Slot{Slot::Owned, start, buffer_.size() - start, nullptr});
  }
  // A value held by the caller, which keeps it alive until the execution ends.
  void push_borrowed(std::string_view bytes) { slots_.push_back(Slot{Slot::Borrowed, 0, bytes.size(), bytes.data()}); }
  void push_null() { slots_.push_back(Slot{Slot::Null, 0, 0, nullptr}); }

  std::size_t size() const { return slots_.size(); }
  // Valid once every value is pushed.
  std::optional<std::string_view> value(std::size_t i) const {
    const Slot& s = slots_[i];
    switch (s.kind) {
      case Slot::Null: return std::nullopt;
      case Slot::Owned: return std::string_view(buffer_.data() + s.offset, s.size);
      case Slot::Borrowed: return std::string_view(s.data, s.size);
    }
    return std::nullopt;
  }

 private:
  struct Slot {
    enum Kind { Null, Owned, Borrowed } kind;
    std::size_t offset;
    std::size_t size;
    const char* data;
  };
  std::string buffer_;
  std::vector<Slot> slots_;
};

}  // namespace varrow::db::postgres
