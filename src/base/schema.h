// JSON-schema inference from record field lists: the same descriptors that drive encoding and
// decoding describe a record to MCP clients, so the published schema never drifts from the code.
//
// A record becomes {"type":"object","properties":{...},"additionalProperties":false} with each
// field's description; fields that are always written (not Omit::kEmpty) are required.
// std::optional<T> admits null as well ("type":["null",T]); lists are arrays of their element
// schema; maps are objects whose additional properties follow the value schema; a generic JSON
// field is the empty schema (any value).
#ifndef OSTREL_BASE_SCHEMA_H_
#define OSTREL_BASE_SCHEMA_H_

#include "base/record.h"

namespace ostrel {

template <class T>
JSON SchemaFor();

namespace schema_detail {

inline JSON nullable(JSON s) {
  if (s.contains("type") && s["type"].is_string()) {
    s["type"] = JSON::array({"null", s["type"]});
  }
  return s;
}

}  // namespace schema_detail

template <class T>
JSON SchemaFor() {
  if constexpr (std::is_same_v<T, bool>) {
    return JSON{{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T>) {
    return JSON{{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return JSON{{"type", "number"}};
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> ||
                       std::is_same_v<T, Time>) {
    return JSON{{"type", "string"}};
  } else if constexpr (std::is_same_v<T, JSON> || std::is_same_v<T, RawJSON>) {
    return JSON::object();
  } else if constexpr (IsOptional<T>::value) {
    return schema_detail::nullable(SchemaFor<typename T::value_type>());
  } else if constexpr (IsVector<T>::value) {
    return JSON{{"type", "array"}, {"items", SchemaFor<typename T::value_type>()}};
  } else if constexpr (IsStringMap<T>::value) {
    return JSON{{"type", "object"},
                {"additionalProperties", SchemaFor<typename T::mapped_type>()}};
  } else if constexpr (Record<T>) {
    JSON properties = JSON::object();
    JSON required = JSON::array();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            using M = typename std::decay_t<decltype(field)>::Member;
            JSON s = SchemaFor<M>();
            if (!field.description.empty()) {
              s["description"] = std::string(field.description);
            }
            properties[std::string(field.key)] = std::move(s);
            if (field.omit == Omit::kNever) {
              required.push_back(std::string(field.key));
            }
          };
          (one(f), ...);
        },
        T::Fields());
    JSON out{{"type", "object"}, {"properties", std::move(properties)},
             {"additionalProperties", false}};
    if (!required.empty()) {
      out["required"] = std::move(required);
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no JSON schema for this type");
  }
}

}  // namespace ostrel

#endif  // OSTREL_BASE_SCHEMA_H_
