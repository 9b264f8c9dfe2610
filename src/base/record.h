// Records: one field list per record type drives canonical encoding, lenient decoding and (in the
// tool catalog) JSON-schema inference, so the three never drift apart.
//
//   struct Attachment {
//     std::string ID; std::string Name; int64_t Bytes = 0;
//     static constexpr auto Fields() {
//       return std::tuple{Field(&Attachment::ID, "id", "blob identifier"),
//                         Field(&Attachment::Name, "name", "file name"),
//                         Field(&Attachment::Bytes, "bytes", Omit::kEmpty, "size in bytes")};
//     }
//   };
//
// Value types and their JSON: std::string (text), bool, integers, double, Bytes (padded standard
// base64), Time (RFC 3339), RawJSON (held JSON, null when empty), JSON (generic), std::vector
// (array), std::map<std::string, T> (object with sorted keys), std::optional<T> (null when
// absent) and nested records. An absent list, map or byte string is std::optional's nullopt and
// is written null; a present empty one is [], {} or "".
//
// Omit::kEmpty leaves a member out when it is false, 0, "", nullopt, or a list, map or byte
// string of length 0; a present Time or record is never left out.
//
// Decoding is lenient: member keys match field keys without regard to ASCII letter case, unknown
// members are ignored, null resets the field, the last of repeated keys wins, and a member of the
// wrong type is reported while the rest of the record still decodes.
#ifndef OSTREL_BASE_RECORD_H_
#define OSTREL_BASE_RECORD_H_

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/json.h"
#include "base/time.h"

namespace ostrel {

enum class Omit { kNever, kEmpty };

template <class C, class M>
struct FieldDesc {
  using Class = C;
  using Member = M;
  M C::*member;
  std::string_view key;
  Omit omit;
  std::string_view description;
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(M C::*member, std::string_view key,
                                std::string_view description = {}) {
  return {member, key, Omit::kNever, description};
}
template <class C, class M>
constexpr FieldDesc<C, M> Field(M C::*member, std::string_view key, Omit omit,
                                std::string_view description = {}) {
  return {member, key, omit, description};
}

template <class T>
concept Record = requires { T::Fields(); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <>
struct IsVector<Bytes> : std::false_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

// ---- encoding ----

template <class T>
void WriteValue(JsonWriter& w, const T& v);

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> ||
                       IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    if (!v.has_value()) {
      return true;
    }
    using U = typename T::value_type;
    if constexpr (std::is_same_v<U, Bytes> || IsVector<U>::value || IsStringMap<U>::value) {
      return v->empty();
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return v.text.empty();
  } else if constexpr (std::is_same_v<T, JSON>) {
    return v.is_null();
  } else {
    return false;  // Time and records are never left out
  }
}

template <Record T>
void WriteRecord(JsonWriter& w, const T& r) {
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& value = r.*(field.member);
          if (field.omit == Omit::kEmpty && IsEmptyValue(value)) {
            return;
          }
          w.Key(field.key);
          WriteValue(w, value);
        };
        (one(f), ...);
      },
      T::Fields());
  w.EndObject();
}

template <class T>
void WriteValue(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    // Base64 text never needs escaping, so it is encoded straight into the output: byte strings
    // are most of what large records (crypto states, archives, envelopes) hold.
    w.Base64Text(v.data(), v.size());
  } else if constexpr (std::is_same_v<T, Time>) {
    w.String(v.Format());
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    if (v.text.empty()) {
      w.Null();
    } else if (auto c = CompactJSON(v.text)) {
      w.RawValue(*c);
    } else {
      w.Null();  // held text is validated where it enters; this keeps the output valid JSON
    }
  } else if constexpr (std::is_same_v<T, JSON>) {
    w.Value(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      WriteValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) {
      WriteValue(w, e);
    }
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {  // std::map iterates keys in byte order
      w.Key(k);
      WriteValue(w, e);
    }
    w.EndObject();
  } else if constexpr (Record<T>) {
    WriteRecord(w, v);
  } else {
    static_assert(sizeof(T) == 0, "no canonical JSON form for this type");
  }
}

// The canonical JSON text of any encodable value.
template <class T>
std::string Encode(const T& v) {
  JsonWriter w;
  WriteValue(w, v);
  return w.Take();
}

// The value as a generic JSON value (through its canonical text).
template <class T>
JSON ToGeneric(const T& v) {
  auto parsed = ParseGenericJSON(Encode(v));
  return parsed ? *parsed : JSON();
}

// ---- decoding ----

// Collects the first type error met while decoding; decoding goes on past it. Besides its text,
// the error's field (dotted path, empty for the value itself), the type it needs ("string",
// "int", "bool", ...) and whether it was an item of a list, for callers that answer in their
// own words.
struct DecodeState {
  std::string error;
  std::string field;
  std::string want;
  bool wantItem = false;
  bool readingItem = false;  // the value being read is an item of a list
  void Fail(std::string_view path, std::string_view wanted, const JsonNode& got) {
    if (error.empty()) {
      error = "json: cannot unmarshal " + std::string(got.KindName()) + " into " +
              (path.empty() ? std::string("value") : "field " + std::string(path)) + " of type " +
              std::string(wanted);
      field = std::string(path);
      want = std::string(wanted);
      wantItem = readingItem;
    }
  }
};

bool AsciiEqualFold(std::string_view a, std::string_view b);

template <class T>
void ReadValue(const JsonNode& n, T& out, std::string_view path, DecodeState& st);

template <Record T>
void ReadRecord(const JsonNode& n, T& out, std::string_view path, DecodeState& st) {
  if (n.kind != JsonNode::Kind::kObject) {
    st.Fail(path, "object", n);
    return;
  }
  // Named references rather than a structured binding: clang before 16 (the fuzz build) cannot
  // capture a binding in the lambdas below.
  for (const auto& member : n.members) {
    const std::string& key = member.first;
    const JsonNode& child = member.second;
    std::apply(
        [&](const auto&... f) {
          // An exact key match takes precedence over a case-folded one, as a field's own key is
          // never ambiguous.
          bool exact = ((f.key == key) || ...);
          auto one = [&](const auto& field) {
            if (exact ? field.key == key : AsciiEqualFold(field.key, key)) {
              std::string sub = path.empty() ? std::string(field.key)
                                             : std::string(path) + "." + std::string(field.key);
              const bool item = std::exchange(st.readingItem, false);
              ReadValue(child, out.*(field.member), sub, st);
              st.readingItem = item;
              return true;
            }
            return false;
          };
          (one(f) || ...);
        },
        T::Fields());
  }
}

template <class T>
void ReadValue(const JsonNode& n, T& out, std::string_view path, DecodeState& st) {
  if constexpr (IsOptional<T>::value) {
    if (n.IsNull()) {
      out.reset();
      return;
    }
    typename T::value_type v{};
    ReadValue(n, v, path, st);
    out = std::move(v);
  } else if constexpr (std::is_same_v<T, JSON>) {
    out = n.ToJSON();
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    out.text = n.IsNull() ? std::string() : std::string(n.raw);
  } else if (n.IsNull()) {
    out = T{};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (n.kind != JsonNode::Kind::kBool) {
      st.Fail(path, "bool", n);
      return;
    }
    out = n.boolean;
  } else if constexpr (std::is_integral_v<T>) {
    JSON num = n.kind == JsonNode::Kind::kNumber ? n.ToJSON() : JSON();
    if (num.is_number_integer() && num.is_number_unsigned()) {
      auto u = num.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(u);
        return;
      }
    } else if (num.is_number_integer()) {
      auto i = num.get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) {
          out = static_cast<T>(i);
          return;
        }
      } else if (i >= 0 && static_cast<uint64_t>(i) <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(i);
        return;
      }
    }
    st.Fail(path, std::is_signed_v<T> ? "int" : "uint", n);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (n.kind != JsonNode::Kind::kNumber) {
      st.Fail(path, "float", n);
      return;
    }
    out = static_cast<T>(n.ToJSON().template get<double>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind != JsonNode::Kind::kString) {
      st.Fail(path, "string", n);
      return;
    }
    out = n.text();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    std::optional<Bytes> b;
    if (n.kind == JsonNode::Kind::kString) {
      b = Base64Decode(n.text(), Base64::kStd);
    }
    if (!b) {
      st.Fail(path, "base64 bytes", n);
      return;
    }
    out = std::move(*b);
  } else if constexpr (std::is_same_v<T, Time>) {
    std::optional<Time> t;
    if (n.kind == JsonNode::Kind::kString) {
      t = Time::Parse(n.text());
    }
    if (!t) {
      st.Fail(path, "RFC 3339 time", n);
      return;
    }
    out = *t;
  } else if constexpr (IsVector<T>::value) {
    if (n.kind != JsonNode::Kind::kArray) {
      st.Fail(path, "array", n);
      return;
    }
    out.clear();
    out.reserve(n.items.size());
    const bool outer = std::exchange(st.readingItem, true);
    for (const auto& item : n.items) {
      out.emplace_back();
      ReadValue(item, out.back(), path, st);
    }
    st.readingItem = outer;
  } else if constexpr (IsStringMap<T>::value) {
    if (n.kind != JsonNode::Kind::kObject) {
      st.Fail(path, "object", n);
      return;
    }
    out.clear();
    const bool outer = std::exchange(st.readingItem, false);
    for (const auto& [k, v] : n.members) {
      typename T::mapped_type e{};
      ReadValue(v, e, path, st);
      out[k] = std::move(e);
    }
    st.readingItem = outer;
  } else if constexpr (Record<T>) {
    ReadRecord(n, out, path, st);
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoding for this type");
  }
}

// Decodes a parsed value into `out`. Returns the first type error, or an empty text.
template <class T>
std::string DecodeNode(const JsonNode& n, T& out) {
  DecodeState st;
  ReadValue(n, out, "", st);
  return st.error;
}

// Parses and decodes JSON text into `out`. On a syntax error nothing is decoded (and `st` is left
// as it was); on a type error the other members are decoded and `st` holds the first one.
template <class T>
tl::expected<void, std::string> Decode(std::string_view text, T& out, DecodeState& st,
                                       size_t max_depth = kDefaultMaxJsonDepth) {
  auto node = ParseJSONViewingStrings(text, max_depth);
  if (!node) {
    return tl::unexpected(node.error());
  }
  ReadValue(*node, out, "", st);
  if (!st.error.empty()) {
    return tl::unexpected(st.error);
  }
  return {};
}

// The same, answering the first type error as its text.
template <class T>
tl::expected<void, std::string> Decode(std::string_view text, T& out,
                                       size_t max_depth = kDefaultMaxJsonDepth) {
  DecodeState st;
  return Decode(text, out, st, max_depth);
}

// Converts a generic value into a record (through its canonical text), the inverse of ToGeneric.
template <class T>
tl::expected<T, std::string> FromGeneric(const JSON& value) {
  T out{};
  if (auto ok = Decode(CanonicalJSON(value), out); !ok) {
    return tl::unexpected(ok.error());
  }
  return out;
}

}  // namespace ostrel

#endif  // OSTREL_BASE_RECORD_H_
