// A document value (Any) as JSON, the way ytool prints it and the interop tests compare it:
// undefined reads as null, binary as an array of byte values. Header-only so the test peer
// and ytool share it without the engine depending on a JSON library.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/yjs/doc.h"

namespace tarv::yjs {

// obj[key] = value in linear time overall. An insertion-ordered object finds a key by a
// linear search, which makes a large object quadratic: members are appended instead, and a
// key seen before (only possible in a value built in code) overwrites its first place.
template <class Json>
class MemberWriter {
 public:
  explicit MemberWriter(Json& obj) : obj_(obj) {}
  void set(const std::string& key, Json value) {
    using Object = typename Json::object_t;
    if constexpr (requires { typename Object::Container; }) {
      auto& members = static_cast<typename Object::Container&>(*obj_.template get_ptr<Object*>());
      auto [at, fresh] = index_.try_emplace(key, members.size());
      if (fresh) {
        members.emplace_back(key, std::move(value));
      } else {
        members[at->second].second = std::move(value);
      }
    } else {
      obj_[key] = std::move(value);
    }
  }

 private:
  Json& obj_;
  std::unordered_map<std::string_view, size_t> index_;
};

template <class Json>
Json any_to_json(const Any& a) {
  if (a.is_undefined() || a.is_null()) return nullptr;
  if (a.is_bool()) return a.as_bool();
  if (a.is_number()) return a.as_number();
  if (a.is_big_int()) return a.as_big_int();
  if (a.is_string()) return a.as_string();
  if (a.is_bytes()) {
    Json arr = Json::array();
    for (auto b : a.as_bytes()) arr.push_back(b);
    return arr;
  }
  if (a.is_array()) {
    Json arr = Json::array();
    for (const auto& v : a.as_array()) arr.push_back(any_to_json<Json>(v));
    return arr;
  }
  Json obj = Json::object();
  MemberWriter<Json> members(obj);
  for (const auto& [k, v] : a.as_object()) members.set(k, any_to_json<Json>(v));
  return obj;
}

}  // namespace tarv::yjs
