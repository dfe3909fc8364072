// A document value (Any) as JSON, the way ytool prints it and the interop tests compare it:
// undefined reads as null, binary as an array of byte values. Header-only so the test peer
// and ytool share it without the engine depending on a JSON library.
#pragma once

#include "platform/yjs/doc.h"

namespace tarv::yjs {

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
  for (const auto& [k, v] : a.as_object()) obj[k] = any_to_json<Json>(v);
  return obj;
}

}  // namespace tarv::yjs
