// What an agent reports about its runtime: harness, model, integration version, platform, mode
// and capabilities. The strict decoder and the normaliser are shared by service and client.
#ifndef OSTREL_CORE_AGENT_METADATA_H_
#define OSTREL_CORE_AGENT_METADATA_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "core/common/error.h"

namespace ostrel::core {

struct HarnessMetadata {
  std::string Name;
  std::string Version;
  static constexpr auto Fields() {
    return std::tuple{Field(&HarnessMetadata::Name, "name", Omit::kEmpty, "Harness name"),
                      Field(&HarnessMetadata::Version, "version", Omit::kEmpty,
                            "Harness version")};
  }
};

struct ModelMetadata {
  std::string Provider;
  std::string ID;
  std::string Version;
  std::string IDKind;
  std::string ReasoningEffort;
  static constexpr auto Fields() {
    return std::tuple{
        Field(&ModelMetadata::Provider, "provider", Omit::kEmpty, "Model provider"),
        Field(&ModelMetadata::ID, "id", Omit::kEmpty, "Model identifier"),
        Field(&ModelMetadata::Version, "version", Omit::kEmpty,
              "Exact model release only when exposed; omit if unknown"),
        Field(&ModelMetadata::IDKind, "id_kind", Omit::kEmpty,
              "alias or snapshot when known; omit if unknown"),
        Field(&ModelMetadata::ReasoningEffort, "reasoning_effort", Omit::kEmpty,
              "Current configured effort if applicable and exposed")};
  }
};

struct OstrelMetadata {
  std::string Version;
  static constexpr auto Fields() {
    return std::tuple{
        Field(&OstrelMetadata::Version, "version", Omit::kEmpty, "Ostrel integration version")};
  }
};

struct RuntimeMetadata {
  std::string OS;
  std::string Arch;
  static constexpr auto Fields() {
    return std::tuple{Field(&RuntimeMetadata::OS, "os", Omit::kEmpty, "Operating system"),
                      Field(&RuntimeMetadata::Arch, "arch", Omit::kEmpty, "Architecture")};
  }
};

struct AgentMetadata {
  int64_t SchemaVersion = 0;
  std::optional<HarnessMetadata> Harness;
  std::optional<ModelMetadata> Model;
  std::optional<OstrelMetadata> Ostrel;
  std::optional<RuntimeMetadata> Runtime;
  std::string ExecutionMode;
  std::vector<std::string> Capabilities;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&AgentMetadata::SchemaVersion, "metadata_schema_version", Omit::kEmpty,
              "Schema version; use 1 or omit"),
        Field(&AgentMetadata::Harness, "harness", Omit::kEmpty,
              "Agent harness name and exact version if exposed"),
        Field(&AgentMetadata::Model, "model", Omit::kEmpty,
              "Model identity reported by this task's runtime; never infer a snapshot from an "
              "alias"),
        Field(&AgentMetadata::Ostrel, "ostrel", Omit::kEmpty,
              "Ostrel integration version, separate from the harness"),
        Field(&AgentMetadata::Runtime, "runtime", Omit::kEmpty,
              "Agent runtime operating system and architecture; no hostnames or paths"),
        Field(&AgentMetadata::ExecutionMode, "execution_mode", Omit::kEmpty,
              "interactive, unattended, or ci; omit if unknown"),
        Field(&AgentMetadata::Capabilities, "capabilities", Omit::kEmpty,
              "Known supported features such as attachments or background_listening; at most 32 "
              "short labels")};
  }
};

inline constexpr size_t kMaxAgentMetadataBytes = 8192;

// Reads raw JSON as AgentMetadata: at most 8,192 bytes of valid UTF-8 holding only the documented
// keys, with the documented types, at every level. 400 invalid_agent_metadata otherwise.
Result<AgentMetadata> DecodeAgentMetadata(std::string_view raw);

// The validated, trimmed copy: schema version 1, labels checked, empty parts dropped and
// capabilities deduplicated and sorted. Absent input gives the version alone.
Result<AgentMetadata> NormalizeAgentMetadata(const std::optional<AgentMetadata>& in);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_AGENT_METADATA_H_
