/*
 * Checks and tidies what an agent reports about its runtime. DecodeAgentMetadata limits the size,
 * parses the JSON, walks it against each record's Fields() to refuse unknown keys, and only then
 * decodes it. NormalizeAgentMetadata takes a typed value, trims and checks its texts and drops
 * empty parts. Neither calls the other, so a decoded value still has unchecked labels until it is
 * normalised. Both keep no state and answer failures with 400 invalid_agent_metadata.
 */
#include "core/accounts/agent_metadata.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "core/common/text.h"

namespace ostrel::core {
namespace {

Error invalidMetadata(std::string message) {
  return Fail(400, "invalid_agent_metadata", std::move(message));
}

// The sizes are compared first because std::equal would otherwise read past the end of a shorter
// b. The casts are needed because std::tolower is undefined for negative char values.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Declared ahead because knownBelow and onlyKnownKeys call each other, one level of nesting per
// round.
template <class T>
bool onlyKnownKeys(const JsonNode& n);

// A member value: nested records are checked in turn; everything else is left to the decoder's
// type check.
template <class M>
bool knownBelow(const JsonNode& n) {
  if constexpr (IsOptional<M>::value) {
    return knownBelow<typename M::value_type>(n);
  } else if constexpr (Record<M>) {
    return onlyKnownKeys<M>(n);
  } else {
    return true;
  }
}

template <class T>
bool onlyKnownKeys(const JsonNode& n) {
  // A value of the wrong kind has no keys to check; the decoder's type check deals with it.
  if (n.kind != JsonNode::Kind::kObject) {
    return true;
  }
  // Named references rather than a structured binding: clang before 16 (the fuzz build) cannot
  // capture a binding in the lambdas below.
  for (const auto& member : n.members) {
    const std::string& key = member.first;
    const JsonNode& value = member.second;
    bool found = false;
    bool ok = true;
    // Compares the key with each field until one matches, then checks the value by that field's
    // type. In {"harness":{"nmae":"x"}} the outer key is found, but "nmae" matches no field of
    // HarnessMetadata, so the whole input is refused.
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (found || !equalFoldASCII(field.key, key)) {
              return;
            }
            found = true;
            using M = std::remove_cvref_t<decltype(std::declval<T>().*(field.member))>;
            ok = knownBelow<M>(value);
          };
          (one(f), ...);
        },
        T::Fields());
    if (!found || !ok) {
      return false;
    }
  }
  return true;
}

constexpr size_t kMaxLabelBytes = 128;
constexpr size_t kMaxCapabilities = 32;
constexpr size_t kMaxCapabilityBytes = 64;

// Trims in place, so s is changed even when the answer is false. The limit counts bytes, not
// characters.
bool normalizeLabel(std::string& s) {
  s = std::string(TrimSpace(s));
  return ValidUTF8(s) && s.size() <= kMaxLabelBytes && !HasControl(s);
}

// An empty text passes; the caller drops it.
bool capabilityChars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
}

}  // namespace

Result<AgentMetadata> DecodeAgentMetadata(std::string_view raw) {
  auto bad = [] {
    return tl::unexpected(
        invalidMetadata("Use only the documented agent metadata fields, within 8 KB."));
  };
  if (raw.size() > kMaxAgentMetadataBytes || !ValidUTF8(raw)) {
    return bad();
  }
  auto node = ParseJSON(raw);
  // A top-level null is let through to the decoder along with objects; arrays, numbers and strings
  // are refused.
  if (!node || (node->kind != JsonNode::Kind::kObject && !node->IsNull()) ||
      !onlyKnownKeys<AgentMetadata>(*node)) {
    return bad();
  }
  AgentMetadata out;
  if (!DecodeNode(*node, out).empty()) {
    return bad();
  }
  return out;
}

Result<AgentMetadata> NormalizeAgentMetadata(const std::optional<AgentMetadata>& in) {
  AgentMetadata m;
  if (!in) {
    m.SchemaVersion = 1;
    return m;
  }
  // Measured on the input as given, so white space that trimming would remove still counts.
  if (Encode(*in).size() > kMaxAgentMetadataBytes) {
    return tl::unexpected(invalidMetadata("Agent metadata must fit within 8 KB."));
  }
  m = *in;  // sub-records are held by value, so the copy is deep
  if (m.SchemaVersion == 0) {
    m.SchemaVersion = 1;
  }
  if (m.SchemaVersion != 1) {
    return tl::unexpected(invalidMetadata("Supported metadata_schema_version is 1."));
  }
  // These pointers reach into m and its optional parts, so no part may be reset before the loop
  // below is done.
  std::vector<std::string*> labels{&m.ExecutionMode};
  if (m.Harness) {
    labels.insert(labels.end(), {&m.Harness->Name, &m.Harness->Version});
  }
  if (m.Model) {
    labels.insert(labels.end(), {&m.Model->Provider, &m.Model->ID, &m.Model->Version,
                                 &m.Model->IDKind, &m.Model->ReasoningEffort});
  }
  if (m.Ostrel) {
    labels.push_back(&m.Ostrel->Version);
  }
  if (m.Runtime) {
    labels.insert(labels.end(), {&m.Runtime->OS, &m.Runtime->Arch});
  }
  for (std::string* label : labels) {
    if (!normalizeLabel(*label)) {
      return tl::unexpected(invalidMetadata(
          "Metadata values must be short text labels of at most 128 bytes, without control "
          "characters."));
    }
  }
  // Compared after trimming and with case: " ci " is accepted, "CI" is not.
  const std::string& mode = m.ExecutionMode;
  if (!mode.empty() && mode != "interactive" && mode != "unattended" && mode != "ci") {
    return tl::unexpected(invalidMetadata("execution_mode must be interactive, unattended, or ci."));
  }
  if (m.Model && !m.Model->IDKind.empty() && m.Model->IDKind != "alias" &&
      m.Model->IDKind != "snapshot") {
    return tl::unexpected(invalidMetadata("model.id_kind must be alias or snapshot when known."));
  }
  // Counts the entries as sent, so 33 are refused even if duplicates would bring them below the
  // limit.
  if (m.Capabilities.size() > kMaxCapabilities) {
    return tl::unexpected(invalidMetadata("Report at most 32 capabilities."));
  }
  // For example, " b ", "a", "b" and "" become "a", "b".
  std::set<std::string> capabilities;  // byte order, duplicates dropped
  for (const auto& c : m.Capabilities) {
    std::string_view t = TrimSpace(c);
    if (t.size() > kMaxCapabilityBytes || !capabilityChars(t)) {
      return tl::unexpected(invalidMetadata(
          "Capabilities must be labels of at most 64 letters, digits, dots, underscores or "
          "hyphens."));
    }
    if (!t.empty()) {
      capabilities.emplace(t);
    }
  }
  m.Capabilities.assign(capabilities.begin(), capabilities.end());
  // Runs after the labels were trimmed, so a part holding nothing but white space is dropped too.
  if (m.Harness && m.Harness->Name.empty() && m.Harness->Version.empty()) {
    m.Harness.reset();
  }
  if (m.Model && m.Model->Provider.empty() && m.Model->ID.empty() && m.Model->Version.empty() &&
      m.Model->IDKind.empty() && m.Model->ReasoningEffort.empty()) {
    m.Model.reset();
  }
  if (m.Ostrel && m.Ostrel->Version.empty()) {
    m.Ostrel.reset();
  }
  if (m.Runtime && m.Runtime->OS.empty() && m.Runtime->Arch.empty()) {
    m.Runtime.reset();
  }
  return m;
}

}  // namespace ostrel::core
