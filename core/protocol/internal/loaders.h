// The loaders of the contract documents and the load sequence that runs them.
#pragma once

#include <re2/re2.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/protocol/contracts.h"
#include "core/protocol/internal/records.h"

namespace brindlex::protocol {

// Every value the load produces. Only the ICE-phase contract and the prefix
// list are read afterwards; the rest is kept because the load defines it.
struct LoadedContracts {
  AgentBackgroundOperationDefinition AgentBackgroundOperation;
  std::unique_ptr<RE2> OperationPattern;
  AgentRequestFailureDefinition AgentRequestFailure;
  AgentRuntimeIncidentDefinition AgentRuntimeIncident;
  AgentSessionDeliveryFailureDefinition AgentSessionDeliveryFailure;
  AgentStartupFailureDefinition AgentStartupFailure;
  backgroundWorkSchemaDefinition BackgroundWork;
  configSyncContractDocument ConfigSync;
  deadlinePolicy Deadlines;
  std::unique_ptr<RE2> PlaceholderPattern;
  displayTextContractDocument DisplayText;
  ComposerDocumentInput DocumentInput;
  HTTPOriginDefinition HTTPOrigin;
  interactionAuthorityContractDocument InteractionAuthority;
  std::unique_ptr<RE2> DecimalNumberPattern;
  messageStatusContractDocument MessageStatus;
  std::unique_ptr<RE2> LowercaseIdentifierPattern;
  modelSelectionPreferenceContractDocument ModelSelectionPreference;
  NativeInteractionBackgroundDefinition NativeInteractionBackground;
  nativeSessionV2ContractFile NativeSessionV2;
  p2pICEPhaseSchema ICEPhase;
  std::vector<AddressPrefix> SpecialUsePrefixes;
  ProtocolIncompatibilityDefinition ProtocolIncompatibility;
  publicBodyRules PublicBody;
  std::unique_ptr<RE2> ImageTypePattern;
  relayContentContractFile RelayContent;
  RequestAdmissionDefinition RequestAdmission;
  sessionBackgroundActivityContractFile SessionBackgroundActivity;
  sessionExecutionObservationContract SessionExecutionObservation;
  sessionListFailureContract SessionListFailure;
  sessionStateContractDocument SessionState;
  subagentContract Subagent;
  std::unique_ptr<RE2> APCodePattern;
  std::unique_ptr<RE2> TimeOrderedIDPattern;
  publicContentContractDocument PublicContent;
  workItemContractFile WorkItem;
  usageContract Usage;
  std::map<std::string, std::unique_ptr<RE2>> UsagePatterns;
  UserInteractionContract UserInteraction;
};

// The load over documents in load order (every step, or those of scope); the
// first failure is returned as a ContractLoadError naming the document or
// fixed value that failed.
// Which steps a load runs: all of them, or only those whose values are read
// after the load (the ICE-phase contract and the prefix list), for documents
// whose whole load already passed when the build checked them.
enum class LoadScope { kWhole, kReadValuesOnly };

Result<std::unique_ptr<LoadedContracts>> LoadContracts(std::span<const ContractDocument> documents,
                                                       LoadScope scope = LoadScope::kWhole);

// Compiles an RE2 pattern (leftmost-first, UTF-8); the failure is the
// compiler's message.
Result<std::unique_ptr<RE2>> CompilePattern(std::string_view pattern);

// The document loaders with their checks. Each returns the decoded record or
// the failure with the loader's message.
Result<AgentStartupFailureDefinition> loadAgentStartupFailureDefinition(std::string_view text);
Result<backgroundWorkSchemaDefinition> loadBackgroundWorkSchema(std::string_view text);
Result<configSyncContractDocument> mustLoadConfigSyncContract(std::string_view text);
Result<deadlinePolicy> mustLoadDeadlinePolicy(std::string_view text);
Result<displayTextContractDocument> loadDisplayTextContract(std::string_view text, const RE2& placeholder);
Result<ComposerDocumentInput> loadDocumentInputContract(std::string_view text);
Result<interactionAuthorityContractDocument> mustLoadInteractionAuthorityContract(std::string_view text);
Result<messageStatusContractDocument> mustLoadMessageStatusContract(std::string_view text);
Result<modelSelectionPreferenceContractDocument> mustLoadModelSelectionPreferenceContract(std::string_view text);
Result<ProtocolIncompatibilityDefinition> mustLoadProtocolIncompatibility(std::string_view text);
Result<publicBodyRules> loadPublicBodyContract(std::string_view text);
Result<sessionBackgroundActivityContractFile> loadSessionBackgroundActivityContract(std::string_view text);
Result<sessionExecutionObservationContract> loadSessionExecutionObservationContract(std::string_view text);
Result<sessionListFailureContract> loadSessionListFailureContract(std::string_view text);
Result<sessionStateContractDocument> mustLoadSessionStateContract(std::string_view text);
Result<publicContentContractDocument> mustLoadPublicContentContract(std::string_view text);
Result<UserInteractionContract> loadUserInteractionContract(std::string_view text);

// The checks behind the loaders above, each returning its own message (the
// loader adds its prefix).
Error requireConfigSyncContract(const configSyncContractDocument& doc);
Error requireConfigSyncLimits(const configSyncLimits& limits);
Error requireConfigSyncDomains(const std::vector<configSyncDomain>& domains);
Error requireConfigSyncNames(const configSyncContractDocument& doc);
Error validate(const deadlinePolicy& policy);
Error validateNativeCategories(const deadlinePolicy& policy);
Error validateAgentOperations(const deadlinePolicy& policy);
Error validateH5Operations(const deadlinePolicy& policy);
Error validateMessageStatusContractDocument(const messageStatusContractDocument& doc);
Error requireModelSelectionPreferenceContract(const modelSelectionPreferenceContractDocument& doc);

}  // namespace brindlex::protocol
