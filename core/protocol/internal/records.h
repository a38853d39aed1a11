// The record types the contract documents decode into. Members of a text
// that a record lacks are ignored; member names match regardless of letter
// case.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/protocol/contracts.h"

namespace brindlex::protocol {

using StringList = std::vector<std::string>;

// Here, as in the records below, numbers start at zero, flags at false and texts and lists empty,
// so a record is never indeterminate even if decoding stops early. The price is that a zero cannot
// be told from a number not yet written, except where std::optional is used.
struct AgentBackgroundOperationDefinition {
  int64_t Version = 0;
  std::string EnvelopeType;
  std::string Source;
  std::string ErrorCode;
  StringList FailureKinds;
  StringList UnavailableReasons;
  StringList RequiredFields;
  StringList OptionalFields;
  // Source text of the pattern. LoadedContracts holds a compiled OperationPattern separately, so
  // changing this string afterwards does not change what is matched.
  std::string OperationPattern;
  int64_t ErrorSummaryMaxCodepoints = 0;
  // In seconds, while the deadline and acknowledgement times in this header are in milliseconds:
  // 90 here is as long as 90000 there.
  int64_t TimeoutWindowSeconds = 0;
};

struct AgentRequestFailureDefinition {
  std::string EnvelopeType;
  std::string Source;
  // Single code, held apart from the ErrorCodes list below; keep the singular and plural names
  // apart when reading one of them.
  std::string ErrorCode;
  StringList ErrorCodes;
  StringList RequestTypes;
  int64_t ErrorSummaryMaxCodepoints = 0;
};

struct AgentRuntimeIncidentDefinition {
  std::string Feature;
  std::string EnvelopeType;
  std::string ErrorCode;
  StringList States;
  // Runes are Unicode code points, not bytes. A text of 100 "é" counts as 100 runes but takes 200
  // bytes in UTF-8, so comparing this number with std::string::size() would cut off non-ASCII text
  // too early.
  int64_t MaxSummaryRunes = 0;
};

struct AgentSessionDeliveryFailureDefinition {
  std::string EnvelopeType;
  std::string Source;
  std::string ErrorCode;
  // False until decoding writes it, so an unfilled record does not announce a retry.
  bool Retryable = false;
};

struct AgentStartupFailureDefinition {
  std::string Feature;
  std::string EnvelopeType;
  std::string ErrorCode;
  StringList Stages;
  int64_t MaxSummaryRunes = 0;
};

struct backgroundWorkSchemaDefinition {
  int64_t SchemaVersion = 0;
  std::string CapabilityFeature;
  std::string UIFeature;
  std::string Read;
  // Inside this struct the name Result means this string and hides the Result template that the
  // loaders return. A member function added here would have to qualify the template's name.
  std::string Result;
  StringList Statuses;
  StringList Kinds;
  StringList ExternalStates;
  std::map<std::string, std::string> OptionalTaskFields;  // field -> JSON type
};

// Both times are in milliseconds. The unit is found only in the name of the member that holds this
// struct, AckTimeoutMS.
struct configSyncAckTimeouts {
  int64_t NonRelay = 0;
  int64_t RelayOrUnknown = 0;
};

// The unit is the last word of each name: Bytes for sizes, otherwise the thing counted, such as
// Ops, Chunks or Entries. DeltaOps and DeltaBytes, for example, bound different quantities and are
// not interchangeable.
struct configSyncLimits {
  int64_t IdentityBytes = 0;
  int64_t DomainBytes = 0;
  int64_t ScopeBytes = 0;
  int64_t GenerationBytes = 0;
  int64_t UpdatedAtBytes = 0;
  int64_t EntryKeyBytes = 0;
  int64_t GreetingInstances = 0;
  int64_t AttentionInstances = 0;
  int64_t DeltaOps = 0;
  int64_t DeltaBytes = 0;
  int64_t InlineSnapshotBytes = 0;
  int64_t ChunkBytes = 0;
  int64_t ChunkWindow = 0;
  int64_t SnapshotBytes = 0;
  int64_t SnapshotChunks = 0;
  int64_t ChangeWindowEntries = 0;
  int64_t ChangeWindowBytes = 0;
  int64_t RequestLedgerEntries = 0;
};

struct configSyncDomain {
  std::string Name;
  // Number for this one domain, separate from the SchemaVersion of the whole document.
  int64_t Schema = 0;
  std::string Class;
  std::string Scope;
  std::string Attention;
  std::string Delivery;
};

struct configSyncTransport {
  std::string Greeting;
  std::string GreetingAck;
  std::string Attention;
  std::string Push;
  std::string PushAck;
  std::string ChunkReceipt;
  std::string ResyncRequest;
  std::string RequestReceipt;
};

struct configSyncVocabularies {
  StringList PathKinds;
  StringList PushKinds;
  StringList EntryOperations;
  StringList AckResults;
  StringList AckFailureReasons;
  StringList ResyncReasons;
  StringList BaselineReasons;
};

// The nested records are held by value, so their structs must be defined above this one. Copying
// the document copies everything in it, and no part refers to the JSON it came from.
struct configSyncContractDocument {
  int64_t SchemaVersion = 0;
  std::string Feature;
  configSyncAckTimeouts AckTimeoutMS;
  configSyncLimits Limits;
  // A vector, unlike the maps in other records, so two domains with the same Name can both be
  // present. requireConfigSyncDomains takes this list as it is.
  std::vector<configSyncDomain> Domains;
  configSyncTransport Transport;
  configSyncVocabularies Vocabularies;
  StringList ReliableRequestTypes;
};

struct deadlineCategory {
  int64_t ItemMS = 0;
  // No value means that no overall time is given, which differs from 0. Test it before use, since
  // dereferencing an empty optional is undefined behaviour.
  std::optional<int64_t> OverallMS;
};

struct deadlineH5Operation {
  int64_t H5TimeoutMS = 0;
  // Text, not a time; the milliseconds of this record are in H5TimeoutMS alone.
  std::string AgentBudget;
};

struct deadlinePolicy {
  int64_t MaxItemMS = 0;
  int64_t H5TransportMarginMS = 0;
  // std::map iterates in key order, so a check that walks the categories meets them in the same
  // order however the document arranges them. The same holds for the other maps in this header.
  std::map<std::string, deadlineCategory> NativeCategories;
  std::map<std::string, int64_t> AgentOperations;
  std::map<std::string, deadlineH5Operation> H5Operations;
};

struct displayTextEntry {
  std::string English;
  StringList Params;
};

struct displayTextContractDocument {
  int64_t SchemaVersion = 0;
  // Keyed by entry key, the same keys that the values of ErrorCodes are meant to name, so
  // resolving an error code takes two lookups: code to key, then key to entry.
  std::map<std::string, displayTextEntry> Entries;
  std::map<std::string, std::string> ErrorCodes;  // error code -> entry key
};

struct ComposerDocumentInput {
  std::string Feature;
  std::string RequestType;
  std::string ResultType;
  int64_t ChunkBytes = 0;
  int64_t MaxFiles = 0;
  int64_t MaxBytes = 0;
  StringList AcceptedTypes;
  bool Supported = false;  // set once the identifiers passed their check, never read from the text
};

struct HTTPOriginDefinition {
  std::string Feature;
  std::string AuthorityResultField;
  std::string Source;
  std::string RawPayloadTypeHeader;
};

struct interactionAuthorityLimits {
  int64_t SessionItems = 0;
  int64_t SummaryRunes = 0;
  int64_t PlanTextRunes = 0;
  int64_t FeedbackRunes = 0;
  int64_t RevisionMax = 0;
};

struct interactionAuthorityContractDocument {
  int64_t SchemaVersion = 0;
  std::string AlwaysDecisionFeature;
  std::string DeviceAlwaysDecisionFeature;
  std::string DeviceAlwaysRelayDecision;
  // One word, as is ApprovalKind, next to the full Kinds list; the struct itself does not tie them
  // together.
  std::string QuestionKind;
  std::string ApprovalKind;
  StringList Kinds;
  StringList ProviderConfirmations;
  StringList ApprovalStates;
  StringList ApprovalDecisions;
  interactionAuthorityLimits Limits;
};

// Wraps a single list so that the C++ shape follows the JSON, where each error code leads to an
// object. Replacing it by a bare StringList would change the expected text.
struct messageStatusErrorCode {
  StringList Statuses;
};

struct messageStatusFeedback {
  int64_t DelayMS = 0;
  int64_t StalledMS = 0;
  StringList Statuses;
};

struct messageStatusContractDocument {
  int64_t SchemaVersion = 0;
  StringList Statuses;
  std::map<std::string, messageStatusErrorCode> ErrorCodes;
  // Has its own Statuses, separate from the document's list above.
  messageStatusFeedback ProcessingFeedback;
};

struct modelSelectionTransport {
  std::string Write;
  std::string AgentWrite;
  std::string WriteResult;
  std::string AgentWriteResult;
};

struct modelSelectionPreferenceContractDocument {
  int64_t SchemaVersion = 0;
  std::string Feature;
  int64_t SnapshotSchema = 0;
  StringList WriteKinds;
  // Open set of names. On a non-const map, operator[] with a missing name would insert a limit of
  // 0, so look names up with find or at.
  std::map<std::string, int64_t> Limits;
  modelSelectionTransport Transport;
};

struct NativeInteractionBackgroundDefinition {
  std::string Feature;
  std::string EnvelopeType;
  std::string Source;
  StringList ErrorCodes;
  int64_t MaxSummaryRunes = 0;
};

struct nativeSessionIdentity {
  StringList Fields;
  // In bytes, so std::string::size() is the matching measure here, unlike the rune limits of other
  // records.
  int64_t IDMaxBytes = 0;
};

struct nativeSessionStatus {
  std::string Feature;
  StringList Statuses;
  std::string Type;
};

struct nativeSessionAttentionRead {
  std::string Type;
  std::string RequestType;
  int64_t MaxSessions = 0;
};

struct nativeSessionIdentityMigration {
  std::string Type;
  StringList Fields;
  int64_t MaxBatch = 0;
};

// Groups four nested records by value; the feature string of SessionStatus is a separate one from
// the Feature of this document.
struct nativeSessionV2ContractFile {
  int64_t SchemaVersion = 0;
  std::string Feature;
  nativeSessionIdentity Identity;
  nativeSessionStatus SessionStatus;
  nativeSessionAttentionRead AttentionRead;
  StringList MessageFailureCodes;
  nativeSessionIdentityMigration IdentityMigration;
};

struct ProtocolIncompatibilityDefinition {
  std::string EnvelopeType;
  std::string Source;
  std::string ErrorStage;
  std::string ErrorCode;
  StringList Reasons;
  StringList RetiredRequestTypes;
};

// Two lists of names for one kind. The struct allows a name in both or in neither, so the split is
// only as strict as the checks on it.
struct publicBodyKind {
  StringList Required;
  StringList Optional;
};

struct publicBodyRules {
  int64_t Version = 0;
  std::string Feature;
  std::string ImageReferenceFeature;
  std::string ContentLocatorFeature;
  int64_t MaxInteger = 0;
  int64_t MaxBlocks = 0;
  int64_t MaxBytes = 0;
  // Looked up by kind name; a kind without an entry has no rules, which is different from an entry
  // with two empty lists.
  std::map<std::string, publicBodyKind> Kinds;
};

struct relayContentKind {
  std::string Lane;
  std::string PublicKind;
  std::string Update;
};

struct relayContentContractFile {
  int64_t SchemaVersion = 0;
  // The key is the kind's own name, while PublicKind inside the value is another string and need
  // not equal it.
  std::map<std::string, relayContentKind> Kinds;
};

struct RequestAdmissionDefinition {
  std::string Feature;
  std::string AgentType;
  std::string ClientType;
  std::string CapacityCode;
  int64_t MaxFrameBytes = 0;
};

struct sessionBackgroundActivityLimits {
  int64_t Tasks = 0;
  int64_t DescriptionRunes = 0;
  int64_t IdentityRunes = 0;
  int64_t InstanceGenerationRunes = 0;
};

struct sessionBackgroundActivityContractFile {
  int64_t SchemaVersion = 0;
  std::string Feature;
  StringList Kinds;
  sessionBackgroundActivityLimits Limits;
};

struct sessionExecutionObservationContract {
  int64_t SchemaVersion = 0;
  StringList States;
  // A number of its own, although sessionBackgroundActivityLimits has a member with the same name;
  // a change to one document does not reach the other.
  int64_t InstanceGenerationRunes = 0;
};

struct sessionListFailureContract {
  int64_t SchemaVersion = 0;
  std::string Feature;
  // Bounds the summary alone; capabilities have their own limit below, also in runes.
  int64_t MaxSummaryRunes = 0;
  int64_t MaxCapabilityRunes = 0;
  std::map<std::string, std::string> ErrorCodes;  // code -> text
};

struct sessionStateContractDocument {
  int64_t SchemaVersion = 0;
  std::string LegacyControlFeature;
  int64_t BatchItems = 0;
  StringList RetiredMessageTypes;
};

struct subagentContract {
  std::string Feature;
  StringList Statuses;
  StringList StatusSources;
  int64_t IdentityMaxRunes = 0;
  int64_t NameMaxRunes = 0;
  int64_t TaskMaxRunes = 0;
};

struct publicContentKind {
  std::string Class;
  std::string Certainty;
};

struct publicContentContractDocument {
  int64_t Version = 0;
  std::string Feature;
  std::string Update;
  std::map<std::string, publicContentKind> Kinds;
  // Names kept as strings rather than links into Kinds, so a reader must look each one up and be
  // ready for a missing key.
  StringList ReclassifiableTextKinds;
};

struct workItemPosition {
  int64_t FirstPosition = 0;
  int64_t ReservedTailPosition = 0;
};

// Same required and optional split as publicBodyKind, with a category added; the two types are
// independent and cannot be assigned to each other.
struct workItemShape {
  std::string Category;
  StringList Required;
  StringList Optional;
};

struct workItemContractFile {
  int64_t SchemaVersion = 0;
  std::string Feature;
  // String map, as is Negotiation, so a missing name is a missing key and not an empty member as
  // in configSyncTransport.
  std::map<std::string, std::string> Transport;
  std::map<std::string, std::string> Negotiation;
  workItemPosition Position;
  std::map<std::string, StringList> Enumerations;
  std::map<std::string, workItemShape> Shapes;
};

struct usageContract {
  int64_t SchemaVersion = 0;
  std::map<std::string, StringList> Events;  // event -> its field set
  StringList Sources;
  std::map<std::string, StringList> Enumerations;
  // The text form of the patterns. LoadedContracts has UsagePatterns for compiled ones, also keyed
  // by name, so matching code does not need to compile these again.
  std::map<std::string, std::string> Patterns;  // name -> RE2 pattern
  StringList CapabilityKeys;
};

struct userInteractionLimits {
  int64_t Questions = 0;
  int64_t AnswerRunes = 0;
  int64_t Options = 0;
  // In runes, while Options above is a plain count, so the two cannot be compared with each other.
  int64_t OptionRunes = 0;
};

struct UserInteractionContract {
  int64_t SchemaVersion = 0;
  std::string Feature;
  StringList Kinds;
  StringList States;
  StringList InputTypes;
  StringList Actions;
  userInteractionLimits Limits;
  std::map<std::string, std::string> Transport;
};

// These overloads stay in the namespace of their records, where argument-dependent lookup can find
// them from the JSON reader's templates. That header is included before these declarations, so
// ordinary lookup from its templates would not see them. A new record used as a member of another
// needs its own overload here as well.
Error DecodeJson(const json::Value& v, AgentBackgroundOperationDefinition& out);
Error DecodeJson(const json::Value& v, AgentRequestFailureDefinition& out);
Error DecodeJson(const json::Value& v, AgentRuntimeIncidentDefinition& out);
Error DecodeJson(const json::Value& v, AgentSessionDeliveryFailureDefinition& out);
Error DecodeJson(const json::Value& v, AgentStartupFailureDefinition& out);
Error DecodeJson(const json::Value& v, backgroundWorkSchemaDefinition& out);
Error DecodeJson(const json::Value& v, configSyncAckTimeouts& out);
Error DecodeJson(const json::Value& v, configSyncLimits& out);
Error DecodeJson(const json::Value& v, configSyncDomain& out);
Error DecodeJson(const json::Value& v, configSyncTransport& out);
Error DecodeJson(const json::Value& v, configSyncVocabularies& out);
Error DecodeJson(const json::Value& v, configSyncContractDocument& out);
Error DecodeJson(const json::Value& v, deadlineCategory& out);
Error DecodeJson(const json::Value& v, deadlineH5Operation& out);
Error DecodeJson(const json::Value& v, deadlinePolicy& out);
Error DecodeJson(const json::Value& v, displayTextEntry& out);
Error DecodeJson(const json::Value& v, displayTextContractDocument& out);
Error DecodeJson(const json::Value& v, ComposerDocumentInput& out);
Error DecodeJson(const json::Value& v, HTTPOriginDefinition& out);
Error DecodeJson(const json::Value& v, interactionAuthorityLimits& out);
Error DecodeJson(const json::Value& v, interactionAuthorityContractDocument& out);
Error DecodeJson(const json::Value& v, messageStatusErrorCode& out);
Error DecodeJson(const json::Value& v, messageStatusFeedback& out);
Error DecodeJson(const json::Value& v, messageStatusContractDocument& out);
Error DecodeJson(const json::Value& v, modelSelectionTransport& out);
Error DecodeJson(const json::Value& v, modelSelectionPreferenceContractDocument& out);
Error DecodeJson(const json::Value& v, NativeInteractionBackgroundDefinition& out);
Error DecodeJson(const json::Value& v, nativeSessionIdentity& out);
Error DecodeJson(const json::Value& v, nativeSessionStatus& out);
Error DecodeJson(const json::Value& v, nativeSessionAttentionRead& out);
Error DecodeJson(const json::Value& v, nativeSessionIdentityMigration& out);
Error DecodeJson(const json::Value& v, nativeSessionV2ContractFile& out);
// The struct for this overload is not defined among the records above but comes in through an
// include, so a new member has to be added there and bound in the matching definition.
Error DecodeJson(const json::Value& v, p2pICEPhaseSchema& out);
Error DecodeJson(const json::Value& v, ProtocolIncompatibilityDefinition& out);
Error DecodeJson(const json::Value& v, publicBodyKind& out);
Error DecodeJson(const json::Value& v, publicBodyRules& out);
Error DecodeJson(const json::Value& v, relayContentKind& out);
Error DecodeJson(const json::Value& v, relayContentContractFile& out);
Error DecodeJson(const json::Value& v, RequestAdmissionDefinition& out);
Error DecodeJson(const json::Value& v, sessionBackgroundActivityLimits& out);
Error DecodeJson(const json::Value& v, sessionBackgroundActivityContractFile& out);
Error DecodeJson(const json::Value& v, sessionExecutionObservationContract& out);
Error DecodeJson(const json::Value& v, sessionListFailureContract& out);
Error DecodeJson(const json::Value& v, sessionStateContractDocument& out);
Error DecodeJson(const json::Value& v, subagentContract& out);
Error DecodeJson(const json::Value& v, publicContentKind& out);
Error DecodeJson(const json::Value& v, publicContentContractDocument& out);
Error DecodeJson(const json::Value& v, workItemPosition& out);
Error DecodeJson(const json::Value& v, workItemShape& out);
Error DecodeJson(const json::Value& v, workItemContractFile& out);
Error DecodeJson(const json::Value& v, usageContract& out);
Error DecodeJson(const json::Value& v, userInteractionLimits& out);
Error DecodeJson(const json::Value& v, UserInteractionContract& out);

}  // namespace brindlex::protocol
