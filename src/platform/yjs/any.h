// Any: the self-describing value kind of the Yjs update format (map values, array content).
//
// Numbers are doubles, as in the reference implementation; integers that fit 31 bits are
// written as varints and others as float32/float64, exactly like it. BigInt is a separate
// kind (64-bit). Objects keep the order of their members. Undefined exists on the wire and
// is kept so that round trips are exact.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarv::yjs {

using Bytes = std::vector<uint8_t>;

class Any {
 public:
  struct Undefined {
    bool operator==(const Undefined&) const = default;
  };
  using Array = std::vector<Any>;
  using Object = std::vector<std::pair<std::string, Any>>;  // member order kept

  Any() : value_(nullptr) {}  // null
  Any(std::nullptr_t) : value_(nullptr) {}
  Any(Undefined u) : value_(u) {}
  Any(bool b) : value_(b) {}
  Any(double d) : value_(d) {}
  Any(int i) : value_(static_cast<double>(i)) {}
  Any(int64_t i) : value_(static_cast<double>(i)) {}
  Any(uint32_t i) : value_(static_cast<double>(i)) {}
  Any(const char* s) : value_(std::string(s)) {}
  Any(std::string s) : value_(std::move(s)) {}
  Any(std::string_view s) : value_(std::string(s)) {}
  Any(Bytes b) : value_(std::move(b)) {}
  Any(Array a) : value_(std::move(a)) {}
  Any(Object o) : value_(std::move(o)) {}
  static Any big_int(int64_t v) {
    Any a;
    a.value_ = BigInt{v};
    return a;
  }

  bool is_undefined() const { return std::holds_alternative<Undefined>(value_); }
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value_); }
  bool is_bool() const { return std::holds_alternative<bool>(value_); }
  bool is_number() const { return std::holds_alternative<double>(value_); }
  bool is_big_int() const { return std::holds_alternative<BigInt>(value_); }
  bool is_string() const { return std::holds_alternative<std::string>(value_); }
  bool is_bytes() const { return std::holds_alternative<Bytes>(value_); }
  bool is_array() const { return std::holds_alternative<Array>(value_); }
  bool is_object() const { return std::holds_alternative<Object>(value_); }

  // Accessors; calling the wrong one is a programming error (std::bad_variant_access).
  bool as_bool() const { return std::get<bool>(value_); }
  double as_number() const { return std::get<double>(value_); }
  int64_t as_big_int() const { return std::get<BigInt>(value_).v; }
  const std::string& as_string() const { return std::get<std::string>(value_); }
  const Bytes& as_bytes() const { return std::get<Bytes>(value_); }
  const Array& as_array() const { return std::get<Array>(value_); }
  const Object& as_object() const { return std::get<Object>(value_); }

  bool operator==(const Any& o) const = default;

 private:
  struct BigInt {
    int64_t v;
    bool operator==(const BigInt&) const = default;
  };
  std::variant<std::nullptr_t, Undefined, bool, double, BigInt, std::string, Bytes, Array, Object>
      value_;
};

}  // namespace tarv::yjs
