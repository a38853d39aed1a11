/*
 * Turns parsed JSON into the record structs, with one DecodeJson overload for each record. An
 * overload opens an ObjectReader over the value, binds JSON member names to struct members through
 * chained Field calls, and returns what Finish reports. A member whose type is itself a record, or
 * a list or map of records, goes through the overload for that record, so a whole document unfolds
 * from the call for its outermost type. The overloads share no state; they write straight into the
 * record passed in. They settle shape only: no limit, allowed word or reference between members is
 * checked here.
 */
#include "core/protocol/internal/records.h"

namespace brindlex::protocol {

namespace {

// The documents are shared with programs whose decoders match member names
// regardless of letter case; reading them the same way keeps one meaning.
json::ObjectReader Reader(const json::Value& v, std::string_view path) {
  // Case folding is switched on here for all the decoders, so a text with "Schema_Version" fills
  // the same member as one with "schema_version". A decoder that built its own ObjectReader would
  // lose this. The callers pass string literals as path, so the view stays valid for the reader's
  // whole life.
  return json::ObjectReader(v, path, json::ObjectReader::Options{.fold_case = true});
}

}  // namespace

// The Field calls must all come before Finish: their results are not examined one by one, and the
// Error from Finish is the sole outcome the caller sees. Nothing here restores out after an error,
// so treat the record as unusable then.
Error DecodeJson(const json::Value& v, AgentBackgroundOperationDefinition& out) {
  auto r = Reader(v, "AgentBackgroundOperationDefinition");
  // operation_pattern is copied as plain text. A pattern with bad syntax passes this step and
  // shows up as an error once CompilePattern is given the string.
  r.Field("version", out.Version)
      .Field("envelope_type", out.EnvelopeType)
      .Field("source", out.Source)
      .Field("error_code", out.ErrorCode)
      .Field("failure_kinds", out.FailureKinds)
      .Field("unavailable_reasons", out.UnavailableReasons)
      .Field("required_fields", out.RequiredFields)
      .Field("optional_fields", out.OptionalFields)
      .Field("operation_pattern", out.OperationPattern)
      .Field("error_summary_max_codepoints", out.ErrorSummaryMaxCodepoints)
      .Field("timeout_window_seconds", out.TimeoutWindowSeconds);
  return r.Finish();
}

// error_code and error_codes are separate members, one string and one list. Both are kept as
// given, and nothing here makes sure that the single code occurs in the list.
Error DecodeJson(const json::Value& v, AgentRequestFailureDefinition& out) {
  auto r = Reader(v, "AgentRequestFailureDefinition");
  r.Field("envelope_type", out.EnvelopeType)
      .Field("source", out.Source)
      .Field("error_code", out.ErrorCode)
      .Field("error_codes", out.ErrorCodes)
      .Field("request_types", out.RequestTypes)
      .Field("error_summary_max_codepoints", out.ErrorSummaryMaxCodepoints);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, AgentRuntimeIncidentDefinition& out) {
  auto r = Reader(v, "AgentRuntimeIncidentDefinition");
  // The quoted names tie the record to its document. A struct member can be renamed along with its
  // users, but changing a quoted name cuts the link to texts that are written with it.
  r.Field("feature", out.Feature)
      .Field("envelope_type", out.EnvelopeType)
      .Field("error_code", out.ErrorCode)
      .Field("states", out.States)
      .Field("max_summary_runes", out.MaxSummaryRunes);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, AgentSessionDeliveryFailureDefinition& out) {
  auto r = Reader(v, "AgentSessionDeliveryFailureDefinition");
  r.Field("envelope_type", out.EnvelopeType)
      .Field("source", out.Source)
      .Field("error_code", out.ErrorCode)
      .Field("retryable", out.Retryable);
  return r.Finish();
}

// Same members as the runtime incident record, except that stages takes the place of states. The
// two words are easy to mix up, and a decoder asking for the wrong one would not pick up the list
// in the text.
Error DecodeJson(const json::Value& v, AgentStartupFailureDefinition& out) {
  auto r = Reader(v, "AgentStartupFailureDefinition");
  r.Field("feature", out.Feature)
      .Field("envelope_type", out.EnvelopeType)
      .Field("error_code", out.ErrorCode)
      .Field("stages", out.Stages)
      .Field("max_summary_runes", out.MaxSummaryRunes);
  return r.Finish();
}

// optional_task_fields is an object whose keys come from the document, so a new task field needs
// no change here. The three word lists are just as open at this stage: a status or kind the
// program does not know is kept as it stands.
Error DecodeJson(const json::Value& v, backgroundWorkSchemaDefinition& out) {
  auto r = Reader(v, "backgroundWorkSchemaDefinition");
  r.Field("schema_version", out.SchemaVersion)
      .Field("capability_feature", out.CapabilityFeature)
      .Field("ui_feature", out.UIFeature)
      .Field("read", out.Read)
      .Field("result", out.Result)
      .Field("statuses", out.Statuses)
      .Field("kinds", out.Kinds)
      .Field("external_states", out.ExternalStates)
      .Field("optional_task_fields", out.OptionalTaskFields);
  return r.Finish();
}

// A nested record passes the JSON member that holds it as its label, here ack_timeout_ms, while an
// outermost document passes its type name. Elements of a list or map use the singular, such as
// domain for one element of domains.
Error DecodeJson(const json::Value& v, configSyncAckTimeouts& out) {
  auto r = Reader(v, "ack_timeout_ms");
  r.Field("non_relay", out.NonRelay).Field("relay_or_unknown", out.RelayOrUnknown);
  return r.Finish();
}

// Eighteen numbers share the type int64_t, so the compiler cannot notice a crossed binding such as
// delta_ops read into DeltaBytes; compare each pair by name when editing. Signs and relations
// between the limits are not looked at here. The filled struct is what requireConfigSyncLimits
// takes.
Error DecodeJson(const json::Value& v, configSyncLimits& out) {
  auto r = Reader(v, "limits");
  r.Field("identity_bytes", out.IdentityBytes)
      .Field("domain_bytes", out.DomainBytes)
      .Field("scope_bytes", out.ScopeBytes)
      .Field("generation_bytes", out.GenerationBytes)
      .Field("updated_at_bytes", out.UpdatedAtBytes)
      .Field("entry_key_bytes", out.EntryKeyBytes)
      .Field("greeting_instances", out.GreetingInstances)
      .Field("attention_instances", out.AttentionInstances)
      .Field("delta_ops", out.DeltaOps)
      .Field("delta_bytes", out.DeltaBytes)
      .Field("inline_snapshot_bytes", out.InlineSnapshotBytes)
      .Field("chunk_bytes", out.ChunkBytes)
      .Field("chunk_window", out.ChunkWindow)
      .Field("snapshot_bytes", out.SnapshotBytes)
      .Field("snapshot_chunks", out.SnapshotChunks)
      .Field("change_window_entries", out.ChangeWindowEntries)
      .Field("change_window_bytes", out.ChangeWindowBytes)
      .Field("request_ledger_entries", out.RequestLedgerEntries);
  return r.Finish();
}

// Runs once for each element of the domains array. The attention string here belongs to the single
// domain and is unrelated in storage to the attention member of transport.
Error DecodeJson(const json::Value& v, configSyncDomain& out) {
  auto r = Reader(v, "domain");
  r.Field("name", out.Name)
      .Field("schema", out.Schema)
      .Field("class", out.Class)
      .Field("scope", out.Scope)
      .Field("attention", out.Attention)
      .Field("delivery", out.Delivery);
  return r.Finish();
}

// The eight members are fixed by name, so a ninth one in the document is ignored until it is bound
// here. The work item and user interaction contracts keep transport as an open string map instead,
// where a new name needs no edit.
Error DecodeJson(const json::Value& v, configSyncTransport& out) {
  auto r = Reader(v, "transport");
  r.Field("greeting", out.Greeting)
      .Field("greeting_ack", out.GreetingAck)
      .Field("attention", out.Attention)
      .Field("push", out.Push)
      .Field("push_ack", out.PushAck)
      .Field("chunk_receipt", out.ChunkReceipt)
      .Field("resync_request", out.ResyncRequest)
      .Field("request_receipt", out.RequestReceipt);
  return r.Finish();
}

// Each vocabulary lands in a plain vector, which does not merge repeated words. A check that needs
// distinct words has to look for duplicates itself.
Error DecodeJson(const json::Value& v, configSyncVocabularies& out) {
  auto r = Reader(v, "vocabularies");
  r.Field("path_kinds", out.PathKinds)
      .Field("push_kinds", out.PushKinds)
      .Field("entry_operations", out.EntryOperations)
      .Field("ack_results", out.AckResults)
      .Field("ack_failure_reasons", out.AckFailureReasons)
      .Field("resync_reasons", out.ResyncReasons)
      .Field("baseline_reasons", out.BaselineReasons);
  return r.Finish();
}

// ack_timeout_ms is an object with two numbers, despite a name that reads like a single duration.
// It and limits, domains, transport and vocabularies rely on the overloads above; the remaining
// members are plain values.
Error DecodeJson(const json::Value& v, configSyncContractDocument& out) {
  auto r = Reader(v, "configSyncContractDocument");
  r.Field("schema_version", out.SchemaVersion)
      .Field("feature", out.Feature)
      .Field("ack_timeout_ms", out.AckTimeoutMS)
      .Field("limits", out.Limits)
      .Field("domains", out.Domains)
      .Field("transport", out.Transport)
      .Field("vocabularies", out.Vocabularies)
      .Field("reliable_request_types", out.ReliableRequestTypes);
  return r.Finish();
}

// overall_ms lands in an optional, which keeps an overall time of 0 apart from no overall time. A
// check can thus tell {"item_ms": 500} from {"item_ms": 500, "overall_ms": 0}.
Error DecodeJson(const json::Value& v, deadlineCategory& out) {
  auto r = Reader(v, "native_category");
  r.Field("item_ms", out.ItemMS).Field("overall_ms", out.OverallMS);
  return r.Finish();
}

// agent_budget is text even though its neighbour is a number of milliseconds, so it cannot be
// compared with h5_timeout_ms directly.
Error DecodeJson(const json::Value& v, deadlineH5Operation& out) {
  auto r = Reader(v, "h5_operation");
  r.Field("h5_timeout_ms", out.H5TimeoutMS).Field("agent_budget", out.AgentBudget);
  return r.Finish();
}

// The three maps are keyed by names from the document. agent_operations leads straight to one
// number, while the entries of the other two are objects and run the two overloads above. Whether
// the times fit together is left to validate and its helpers, which take the whole policy.
Error DecodeJson(const json::Value& v, deadlinePolicy& out) {
  auto r = Reader(v, "deadlinePolicy");
  r.Field("max_item_ms", out.MaxItemMS)
      .Field("h5_transport_margin_ms", out.H5TransportMarginMS)
      .Field("native_categories", out.NativeCategories)
      .Field("agent_operations", out.AgentOperations)
      .Field("h5_operations", out.H5Operations);
  return r.Finish();
}

// english is stored as written, placeholders included. The placeholder pattern is an argument of
// loadDisplayTextContract and plays no part here, so the text and params may still disagree after
// this call.
Error DecodeJson(const json::Value& v, displayTextEntry& out) {
  auto r = Reader(v, "entry");
  r.Field("english", out.English).Field("params", out.Params);
  return r.Finish();
}

// error_codes refers to entries by key, but the two maps are filled independently. A code that
// points to a key missing from entries decodes without complaint.
Error DecodeJson(const json::Value& v, displayTextContractDocument& out) {
  auto r = Reader(v, "displayTextContractDocument");
  r.Field("schema_version", out.SchemaVersion).Field("entries", out.Entries).Field("error_codes", out.ErrorCodes);
  return r.Finish();
}

// Supported has no binding, so a "supported" member in the text is ignored and cannot turn the
// flag on. The flag keeps the value out had before the call, which is false in a fresh record.
Error DecodeJson(const json::Value& v, ComposerDocumentInput& out) {
  auto r = Reader(v, "ComposerDocumentInput");
  r.Field("feature", out.Feature)
      .Field("request_type", out.RequestType)
      .Field("result_type", out.ResultType)
      .Field("chunk_bytes", out.ChunkBytes)
      .Field("max_files", out.MaxFiles)
      .Field("max_bytes", out.MaxBytes)
      .Field("accepted_types", out.AcceptedTypes);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, HTTPOriginDefinition& out) {
  auto r = Reader(v, "HTTPOriginDefinition");
  r.Field("feature", out.Feature)
      .Field("authority_result_field", out.AuthorityResultField)
      .Field("source", out.Source)
      .Field("raw_payload_type_header", out.RawPayloadTypeHeader);
  return r.Finish();
}

// The numbers are signed 64-bit, so 9223372036854775807 is the highest bound the record can hold,
// revision_max included.
Error DecodeJson(const json::Value& v, interactionAuthorityLimits& out) {
  auto r = Reader(v, "limits");
  r.Field("session_items", out.SessionItems)
      .Field("summary_runes", out.SummaryRunes)
      .Field("plan_text_runes", out.PlanTextRunes)
      .Field("feedback_runes", out.FeedbackRunes)
      .Field("revision_max", out.RevisionMax);
  return r.Finish();
}

// question_kind and approval_kind each single out one word, while kinds is a list. Nothing here
// requires the two words to occur in that list.
Error DecodeJson(const json::Value& v, interactionAuthorityContractDocument& out) {
  auto r = Reader(v, "interactionAuthorityContractDocument");
  r.Field("schema_version", out.SchemaVersion)
      .Field("always_decision_feature", out.AlwaysDecisionFeature)
      .Field("device_always_decision_feature", out.DeviceAlwaysDecisionFeature)
      .Field("device_always_relay_decision", out.DeviceAlwaysRelayDecision)
      .Field("question_kind", out.QuestionKind)
      .Field("approval_kind", out.ApprovalKind)
      .Field("kinds", out.Kinds)
      .Field("provider_confirmations", out.ProviderConfirmations)
      .Field("approval_states", out.ApprovalStates)
      .Field("approval_decisions", out.ApprovalDecisions)
      .Field("limits", out.Limits);
  return r.Finish();
}

// The value for one error code is an object with a statuses member, not the bare list, so the text
// must read {"statuses": [...]} for each code.
Error DecodeJson(const json::Value& v, messageStatusErrorCode& out) {
  auto r = Reader(v, "error_code");
  r.Field("statuses", out.Statuses);
  return r.Finish();
}

// delay_ms and stalled_ms are read independently, and no order between them is enforced at this
// point.
Error DecodeJson(const json::Value& v, messageStatusFeedback& out) {
  auto r = Reader(v, "processing_feedback");
  r.Field("delay_ms", out.DelayMS).Field("stalled_ms", out.StalledMS).Field("statuses", out.Statuses);
  return r.Finish();
}

// statuses occurs at three levels: in the document, under each error code and in
// processing_feedback. Each level fills its own list, and validateMessageStatusContractDocument
// takes the whole document, so it is able to compare them.
Error DecodeJson(const json::Value& v, messageStatusContractDocument& out) {
  auto r = Reader(v, "messageStatusContractDocument");
  r.Field("schema_version", out.SchemaVersion)
      .Field("statuses", out.Statuses)
      .Field("error_codes", out.ErrorCodes)
      .Field("processing_feedback", out.ProcessingFeedback);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, modelSelectionTransport& out) {
  auto r = Reader(v, "transport");
  r.Field("write", out.Write)
      .Field("agent_write", out.AgentWrite)
      .Field("write_result", out.WriteResult)
      .Field("agent_write_result", out.AgentWriteResult);
  return r.Finish();
}

// limits is a map from name to number here, not a fixed struct as in the config sync contract. A
// misspelled limit therefore becomes an extra key instead of being ignored. snapshot_schema is a
// separate number from schema_version and neither is derived from the other.
Error DecodeJson(const json::Value& v, modelSelectionPreferenceContractDocument& out) {
  auto r = Reader(v, "modelSelectionPreferenceContractDocument");
  r.Field("schema_version", out.SchemaVersion)
      .Field("feature", out.Feature)
      .Field("snapshot_schema", out.SnapshotSchema)
      .Field("write_kinds", out.WriteKinds)
      .Field("limits", out.Limits)
      .Field("transport", out.Transport);
  return r.Finish();
}

// This record has only the list error_codes, unlike the request failure record, which also carries
// a single error_code.
Error DecodeJson(const json::Value& v, NativeInteractionBackgroundDefinition& out) {
  auto r = Reader(v, "NativeInteractionBackgroundDefinition");
  r.Field("feature", out.Feature)
      .Field("envelope_type", out.EnvelopeType)
      .Field("source", out.Source)
      .Field("error_codes", out.ErrorCodes)
      .Field("max_summary_runes", out.MaxSummaryRunes);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, nativeSessionIdentity& out) {
  auto r = Reader(v, "identity");
  r.Field("fields", out.Fields).Field("id_max_bytes", out.IDMaxBytes);
  return r.Finish();
}

// The value is already parsed and members are found by name, so the order of the Field calls need
// not follow the order in the text.
Error DecodeJson(const json::Value& v, nativeSessionStatus& out) {
  auto r = Reader(v, "session_status");
  r.Field("feature", out.Feature).Field("statuses", out.Statuses).Field("type", out.Type);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, nativeSessionAttentionRead& out) {
  auto r = Reader(v, "attention_read");
  r.Field("type", out.Type).Field("request_type", out.RequestType).Field("max_sessions", out.MaxSessions);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, nativeSessionIdentityMigration& out) {
  auto r = Reader(v, "identity_migration");
  r.Field("type", out.Type).Field("fields", out.Fields).Field("max_batch", out.MaxBatch);
  return r.Finish();
}

// identity and identity_migration both contain a list called fields. Each goes into its own nested
// struct, so the two lists can differ without one overwriting the other.
Error DecodeJson(const json::Value& v, nativeSessionV2ContractFile& out) {
  auto r = Reader(v, "nativeSessionV2ContractFile");
  r.Field("schema_version", out.SchemaVersion)
      .Field("feature", out.Feature)
      .Field("identity", out.Identity)
      .Field("session_status", out.SessionStatus)
      .Field("attention_read", out.AttentionRead)
      .Field("message_failure_codes", out.MessageFailureCodes)
      .Field("identity_migration", out.IdentityMigration);
  return r.Finish();
}

// This contract is one of the two results still read after the load, so a binding lost here
// affects running code and not just the load's own checks.
Error DecodeJson(const json::Value& v, p2pICEPhaseSchema& out) {
  auto r = Reader(v, "p2pICEPhaseSchema");
  r.Field("enabled", out.Enabled)
      .Field("attribute", out.Attribute)
      .Field("record_field", out.RecordField)
      .Field("attribute_value_max_bytes", out.AttributeValueMaxBytes)
      .Field("modes", out.Modes)
      .Field("fallback_reasons", out.FallbackReasons)
      .Field("results", out.Results)
      .Field("operations", out.Operations)
      .Field("stage_reasons", out.StageReasons)
      .Field("switch_results", out.SwitchResults);
  return r.Finish();
}

// An empty array for reasons or retired_request_types is a valid shape and gives an empty vector.
// Any demand that a list has words belongs to the loader.
Error DecodeJson(const json::Value& v, ProtocolIncompatibilityDefinition& out) {
  auto r = Reader(v, "ProtocolIncompatibilityDefinition");
  r.Field("envelope_type", out.EnvelopeType)
      .Field("source", out.Source)
      .Field("error_stage", out.ErrorStage)
      .Field("error_code", out.ErrorCode)
      .Field("reasons", out.Reasons)
      .Field("retired_request_types", out.RetiredRequestTypes);
  return r.Finish();
}

// A name listed under both required and optional is stored in both lists; the overlap is not
// noticed here.
Error DecodeJson(const json::Value& v, publicBodyKind& out) {
  auto r = Reader(v, "kind");
  r.Field("required", out.Required).Field("optional", out.Optional);
  return r.Finish();
}

// This document calls its number version, as do the background operation and public content
// documents, while the others that carry a number say schema_version. Binding the wrong name would
// miss the value.
Error DecodeJson(const json::Value& v, publicBodyRules& out) {
  auto r = Reader(v, "publicBodyRules");
  r.Field("version", out.Version)
      .Field("feature", out.Feature)
      .Field("image_reference_feature", out.ImageReferenceFeature)
      .Field("content_locator_feature", out.ContentLocatorFeature)
      .Field("max_integer", out.MaxInteger)
      .Field("max_blocks", out.MaxBlocks)
      .Field("max_bytes", out.MaxBytes)
      .Field("kinds", out.Kinds);
  return r.Finish();
}

// The three members are plain strings, so once decoded an empty string in the text looks the same
// as a member that was never written.
Error DecodeJson(const json::Value& v, relayContentKind& out) {
  auto r = Reader(v, "kind");
  r.Field("lane", out.Lane).Field("public_kind", out.PublicKind).Field("update", out.Update);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, relayContentContractFile& out) {
  auto r = Reader(v, "relayContentContractFile");
  r.Field("schema_version", out.SchemaVersion).Field("kinds", out.Kinds);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, RequestAdmissionDefinition& out) {
  auto r = Reader(v, "RequestAdmissionDefinition");
  r.Field("feature", out.Feature)
      .Field("agent_type", out.AgentType)
      .Field("client_type", out.ClientType)
      .Field("capacity_code", out.CapacityCode)
      .Field("max_frame_bytes", out.MaxFrameBytes);
  return r.Finish();
}

// The units are mixed: tasks is a number of items, while the other three count runes.
Error DecodeJson(const json::Value& v, sessionBackgroundActivityLimits& out) {
  auto r = Reader(v, "limits");
  r.Field("tasks", out.Tasks)
      .Field("description_runes", out.DescriptionRunes)
      .Field("identity_runes", out.IdentityRunes)
      .Field("instance_generation_runes", out.InstanceGenerationRunes);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, sessionBackgroundActivityContractFile& out) {
  auto r = Reader(v, "sessionBackgroundActivityContractFile");
  r.Field("schema_version", out.SchemaVersion)
      .Field("feature", out.Feature)
      .Field("kinds", out.Kinds)
      .Field("limits", out.Limits);
  return r.Finish();
}

// instance_generation_runes also exists in the limits of the session background activity contract.
// The two numbers come from separate documents, and nothing here keeps them equal.
Error DecodeJson(const json::Value& v, sessionExecutionObservationContract& out) {
  auto r = Reader(v, "sessionExecutionObservationContract");
  r.Field("schema_version", out.SchemaVersion)
      .Field("states", out.States)
      .Field("instance_generation_runes", out.InstanceGenerationRunes);
  return r.Finish();
}

// error_codes is an object from code to text in this document, while the request failure and
// native interaction documents use an array under the same name. The C++ type of the bound member
// decides which shape is expected.
Error DecodeJson(const json::Value& v, sessionListFailureContract& out) {
  auto r = Reader(v, "sessionListFailureContract");
  r.Field("schema_version", out.SchemaVersion)
      .Field("feature", out.Feature)
      .Field("max_summary_runes", out.MaxSummaryRunes)
      .Field("max_capability_runes", out.MaxCapabilityRunes)
      .Field("error_codes", out.ErrorCodes);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, sessionStateContractDocument& out) {
  auto r = Reader(v, "sessionStateContractDocument");
  r.Field("schema_version", out.SchemaVersion)
      .Field("legacy_control_feature", out.LegacyControlFeature)
      .Field("batch_items", out.BatchItems)
      .Field("retired_message_types", out.RetiredMessageTypes);
  return r.Finish();
}

// No version number is bound for this contract, so one in the text would be ignored and could not
// be used to tell revisions apart.
Error DecodeJson(const json::Value& v, subagentContract& out) {
  auto r = Reader(v, "subagentContract");
  r.Field("feature", out.Feature)
      .Field("statuses", out.Statuses)
      .Field("status_sources", out.StatusSources)
      .Field("identity_max_runes", out.IdentityMaxRunes)
      .Field("name_max_runes", out.NameMaxRunes)
      .Field("task_max_runes", out.TaskMaxRunes);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, publicContentKind& out) {
  auto r = Reader(v, "kind");
  r.Field("class", out.Class).Field("certainty", out.Certainty);
  return r.Finish();
}

// reclassifiable_text_kinds is a list of names beside the kinds map. A name that is not a key of
// kinds is stored all the same.
Error DecodeJson(const json::Value& v, publicContentContractDocument& out) {
  auto r = Reader(v, "publicContentContractDocument");
  r.Field("version", out.Version)
      .Field("feature", out.Feature)
      .Field("update", out.Update)
      .Field("kinds", out.Kinds)
      .Field("reclassifiable_text_kinds", out.ReclassifiableTextKinds);
  return r.Finish();
}

// Both positions are taken as given, and nothing here requires the first to lie before the
// reserved one.
Error DecodeJson(const json::Value& v, workItemPosition& out) {
  auto r = Reader(v, "position");
  r.Field("first_position", out.FirstPosition).Field("reserved_tail_position", out.ReservedTailPosition);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, workItemShape& out) {
  auto r = Reader(v, "shape");
  r.Field("category", out.Category).Field("required", out.Required).Field("optional", out.Optional);
  return r.Finish();
}

// Four of the seven members are maps with keys from the document, but their values differ: strings
// for transport and negotiation, word lists for enumerations, and nested records for shapes, which
// use the overload above.
Error DecodeJson(const json::Value& v, workItemContractFile& out) {
  auto r = Reader(v, "workItemContractFile");
  r.Field("schema_version", out.SchemaVersion)
      .Field("feature", out.Feature)
      .Field("transport", out.Transport)
      .Field("negotiation", out.Negotiation)
      .Field("position", out.Position)
      .Field("enumerations", out.Enumerations)
      .Field("shapes", out.Shapes);
  return r.Finish();
}

// patterns is read as name and text only. One bad pattern does not stop this decode; it has to be
// caught when the patterns are compiled.
Error DecodeJson(const json::Value& v, usageContract& out) {
  auto r = Reader(v, "usageContract");
  r.Field("schema_version", out.SchemaVersion)
      .Field("events", out.Events)
      .Field("sources", out.Sources)
      .Field("enumerations", out.Enumerations)
      .Field("patterns", out.Patterns)
      .Field("capability_keys", out.CapabilityKeys);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, userInteractionLimits& out) {
  auto r = Reader(v, "limits");
  r.Field("questions", out.Questions)
      .Field("answer_runes", out.AnswerRunes)
      .Field("options", out.Options)
      .Field("option_runes", out.OptionRunes);
  return r.Finish();
}

// Of the members here, limits alone is a nested record with fixed names. transport accepts
// whatever string members the document has, so a missing one must be looked for by key afterwards.
Error DecodeJson(const json::Value& v, UserInteractionContract& out) {
  auto r = Reader(v, "UserInteractionContract");
  r.Field("schema_version", out.SchemaVersion)
      .Field("feature", out.Feature)
      .Field("kinds", out.Kinds)
      .Field("states", out.States)
      .Field("input_types", out.InputTypes)
      .Field("actions", out.Actions)
      .Field("limits", out.Limits)
      .Field("transport", out.Transport);
  return r.Finish();
}

}  // namespace brindlex::protocol
