#include "core/protocol/contracts.h"

#include <array>
#include <cstdint>
#include <string>

#include "core/base/fatal.h"
#include "core/protocol/embedded_contracts.h"
#include "core/protocol/internal/loaders.h"

// The digest of the documents whose whole load passed at build time: defined
// in the core library by a unit generated then (see core/CMakeLists.txt),
// absent (a null address) in programs linked without it.
extern "C" const uint64_t brindlex_checked_contracts_digest __attribute__((weak));

namespace brindlex::protocol {

namespace {

// The file names of the documents in the order they are loaded.
constexpr std::array<std::string_view, kContractDocumentCount> kLoadOrder = {
    "agent_background_operation.json",
    "agent_request_failure.json",
    "agent_runtime_incident.json",
    "agent_session_delivery_failure.json",
    "agent_startup_failure.json",
    "background_work.json",
    "config_sync.json",
    "deadline_policy.json",
    "display_text.json",
    "document_input.json",
    "http_origin.json",
    "interaction_authority.json",
    "message_status.json",
    "model_selection_preference.json",
    "native_interaction_background.json",
    "native_session_v2.json",
    "p2p_ice_phase.json",
    "protocol_incompatibility.json",
    "public_body.json",
    "relay_content.json",
    "request_admission.json",
    "session_background_activity.json",
    "session_execution_observation.json",
    "session_list_failure.json",
    "session_state.json",
    "subagent_activity.json",
    "turn_public_content.json",
    "turn_work_item.json",
    "usage.json",
    "user_interaction.json",
};

std::unique_ptr<LoadedContracts> LoadOrExit(std::span<const ContractDocument> documents) {
  const bool checked_at_build = &brindlex_checked_contracts_digest != nullptr &&
                                brindlex_checked_contracts_digest == DocumentsDigest(documents);
  Result<std::unique_ptr<LoadedContracts>> loaded =
      LoadContracts(documents, checked_at_build ? LoadScope::kReadValuesOnly : LoadScope::kWhole);
  if (!loaded) {
    // Nothing else of the core runs yet: report plainly and stop.
    std::string line = "embedded contract ";
    const auto* failure = As<ContractLoadError>(loaded.error());
    line += failure != nullptr ? failure->document() : std::string("documents");
    line += ": " + loaded.error().text();
    ExitAtLoad(line);
  }
  return std::move(*loaded);
}

const LoadedContracts& Loaded() {
  // Never destroyed: threads that outlive static destruction may still read it.
  static const LoadedContracts* const loaded = LoadOrExit(EmbeddedContractDocuments()).release();
  return *loaded;
}

// Loading with the library means a broken build stops before the C interface
// answers its first call.
[[maybe_unused]] const bool kLoadedWithLibrary = (Loaded(), true);

}  // namespace

std::span<const ContractDocument> EmbeddedContractDocuments() {
  static const std::array<ContractDocument, kContractDocumentCount> documents = [] {
    std::array<ContractDocument, kContractDocumentCount> ordered{};
    for (size_t i = 0; i < kLoadOrder.size(); ++i) {
      ordered[i].name = kLoadOrder[i];
      for (const embedded::EmbeddedFile& file : embedded::kEmbeddedFiles) {
        if (file.name == kLoadOrder[i]) ordered[i].text = file.text;
      }
    }
    return ordered;
  }();
  return documents;
}

Error CheckContracts(std::span<const ContractDocument> documents) {
  Result<std::unique_ptr<LoadedContracts>> loaded = LoadContracts(documents);
  return loaded ? Error() : loaded.error();
}

void LoadContractsOrExit(std::span<const ContractDocument> documents) { LoadOrExit(documents); }

uint64_t DocumentsDigest(std::span<const ContractDocument> documents) {
  uint64_t digest = 0xcbf29ce484222325;  // FNV-1a 64 offset basis
  auto mix = [&digest](std::string_view bytes) {
    for (unsigned char c : bytes) digest = (digest ^ c) * 0x100000001b3;
  };
  for (const ContractDocument& document : documents) {
    // Each length goes in before its bytes, so no two lists share a stream.
    for (std::string_view part : {document.name, document.text}) {
      mix(std::to_string(part.size()) + ":");
      mix(part);
    }
  }
  return digest;
}

const p2pICEPhaseSchema& P2PICEPhaseSchema() { return Loaded().ICEPhase; }

std::span<const AddressPrefix> SpecialUsePrefixes() { return Loaded().SpecialUsePrefixes; }

}  // namespace brindlex::protocol
