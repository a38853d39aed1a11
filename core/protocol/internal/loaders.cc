/*
 * Turns a fixed, ordered set of JSON contract documents into one typed LoadedContracts object,
 * giving up at the first failure. LoadContracts walks a table of steps; a step typically decodes
 * one document into a record or compiles one pattern, and the loaders with stricter needs also
 * check the decoded values before handing the record back. Results are moved into the shared
 * object, and some later steps read what an earlier one stored there, so table order matters.
 * Failures travel back as return values, gaining context on the way and the step's name at the
 * top. A reduced scope runs just the steps marked as read after loading.
 */
#include "core/protocol/internal/loaders.h"

#include <array>
#include <functional>
#include <set>
#include <utility>

#include "core/base/json.h"
#include "core/base/strings.h"

namespace brindlex::protocol {

namespace {

// Upper bound for the deadline values checked below. Keeping each term within 32 bits lets the
// 64-bit sums in validateH5Operations stay exact.
constexpr int64_t kMaxInt32 = 2147483647;
// Largest value up to which a double holds every integer exactly; 2^53 + 1 would round to 2^53.
// Readers that keep JSON numbers as doubles therefore still see the exact value.
constexpr int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

// The fixed patterns compiled between the documents.
constexpr std::string_view kPlaceholderPattern = R"(\{([^{}]+)\})";
// Accepts "+7", ".5" and "1.5e-3". Rejects "1." because a point needs digits after it, and
// "1e1000" because the exponent has at most three digits.
constexpr std::string_view kDecimalNumberPattern = R"(^[+-]?(?:[0-9]+(?:\.[0-9]+)?|\.[0-9]+)(?:[eE][+-]?[0-9]{1,3})?$)";
// One to 64 characters: the first must be a letter, and the remaining 63 at most may also be
// digits or hyphens.
constexpr std::string_view kLowercaseIdentifierPattern = "^[a-z][a-z0-9-]{0,63}$";
// The (?i) flag makes the whole match ignore case, so "IMAGE/PNG" passes. A parameter such as
// "image/png; q=1" fails, since neither the semicolon nor the space is in the set.
constexpr std::string_view kImageTypePattern = "(?i)^image/[a-z0-9.+-]+$";
constexpr std::string_view kAPCodePattern = "^AP-[A-Z0-9]{6,32}$";
// Lowercase hex only. The third group must start with 7 and the fourth with 8, 9, a or b, so
// identifiers of another version or layout do not match.
constexpr std::string_view kTimeOrderedIDPattern =
    "^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$";

// Kept as text and parsed by a load step, so a malformed entry shows up as a load error under
// "special-use prefixes". The array size is explicit and must change along with the entries.
constexpr std::array<std::string_view, 9> kSpecialUsePrefixes = {"0.0.0.0/8",      "100.64.0.0/10", "192.0.0.0/24",
                                                                 "192.0.2.0/24",   "198.18.0.0/15", "198.51.100.0/24",
                                                                 "203.0.113.0/24", "240.0.0.0/4",   "2001:db8::/32"};

bool ListContains(const StringList& list, std::string_view value) {
  for (const std::string& item : list) {
    if (item == value) return true;
  }
  return false;
}

// Both ends are inclusive. When low is greater than high nothing is in range, so a caller may pass
// a computed lower bound without checking it first.
bool InRange(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

// Parses the text and fills a value-initialized record from the root value. The error comes back
// without context, so callers of this form rely on the step name added by LoadContracts.
template <typename T>
Result<T> DecodeDocument(std::string_view text) {
  Result<json::Document> doc = json::Document::Parse(text);
  if (!doc) return Fail(doc.error());
  T record{};
  // Error and Result test in opposite ways: an Error is true when something failed, a Result is
  // true when it holds a value.
  if (Error err = json::Decode(doc->root(), record)) return Fail(err);
  return record;
}

// Decodes text, prefixing a failure with context when there is one.
template <typename T>
Result<T> DecodeDocument(std::string_view text, std::string_view context) {
  Result<T> record = DecodeDocument<T>(text);
  if (!record) return Fail(Wrap(context, record.error()));
  return record;
}

// Bridges a loader's Result to the Error that a load step returns. On failure, out is left
// untouched; on success the value is moved, which also makes this work for move-only results such
// as compiled patterns.
template <typename T>
Error Store(Result<T> result, T& out) {
  if (!result) return result.error();
  out = std::move(*result);
  return {};
}

}  // namespace

// Ownership of the compiled pattern passes to the caller. The length is handed over with the
// pointer, so the pattern text need not be null-terminated.
Result<std::unique_ptr<RE2>> CompilePattern(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);  // the failure is returned, not logged
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  // RE2 reports a bad pattern through ok() and does not throw, so without this check a broken
  // pattern would be returned as if it were usable.
  if (!re->ok()) return Fail(NewError(re->error()));
  return re;
}

Result<AgentStartupFailureDefinition> loadAgentStartupFailureDefinition(std::string_view text) {
  return DecodeDocument<AgentStartupFailureDefinition>(text, "decode Agent startup failure contract");
}

// Decodes the schema, then pins its version and identifiers to the exact values written here.
// Changing any of them in the document needs the same change in this function, or loading stops.
Result<backgroundWorkSchemaDefinition> loadBackgroundWorkSchema(std::string_view text) {
  Result<backgroundWorkSchemaDefinition> schema = DecodeDocument<backgroundWorkSchemaDefinition>(text);
  if (!schema) return schema;
  // The iterator is compared with end() before it is dereferenced; the || below stops at the first
  // true term, so a missing "resident" field fails without touching the entry.
  const auto resident = schema->OptionalTaskFields.find("resident");
  if (resident == schema->OptionalTaskFields.end() || resident->second != "boolean" || schema->SchemaVersion != 1 ||
      schema->CapabilityFeature != "background_work_ledger_v1" || schema->UIFeature != "background_work_card_ui_v1" ||
      schema->Read != "session.background_work.read" || schema->Result != "agent.session.background_work.ledger") {
    return Fail(NewError("invalid background work schema"));
  }
  return schema;
}

// Checks that every listed limit is positive, then that the chunk limits together can hold a full
// snapshot. The second check relies on the first, because a negative factor would make the product
// meaningless.
Error requireConfigSyncLimits(const configSyncLimits& l) {
  // Pairs each value with the name used in its error message. A limit added to the struct is
  // checked only once it has a row here.
  const std::pair<std::string_view, int64_t> limits[] = {
      {"identity_bytes", l.IdentityBytes},
      {"domain_bytes", l.DomainBytes},
      {"scope_bytes", l.ScopeBytes},
      {"generation_bytes", l.GenerationBytes},
      {"updated_at_bytes", l.UpdatedAtBytes},
      {"entry_key_bytes", l.EntryKeyBytes},
      {"greeting_instances", l.GreetingInstances},
      {"attention_instances", l.AttentionInstances},
      {"delta_ops", l.DeltaOps},
      {"delta_bytes", l.DeltaBytes},
      {"inline_snapshot_bytes", l.InlineSnapshotBytes},
      {"chunk_bytes", l.ChunkBytes},
      {"chunk_window", l.ChunkWindow},
      {"snapshot_bytes", l.SnapshotBytes},
      {"snapshot_chunks", l.SnapshotChunks},
      {"change_window_entries", l.ChangeWindowEntries},
      {"change_window_bytes", l.ChangeWindowBytes},
      {"request_ledger_entries", l.RequestLedgerEntries},
  };
  for (const auto& [key, value] : limits) {
    if (value <= 0) return NewError("limit " + std::string(key) + " must be positive");
  }
  // Both factors are positive here, so a product beyond 64 bits certainly
  // carries the snapshot limit rather than wrapping into a false verdict.
  int64_t capacity = 0;
  // An overflowing product short-circuits the test and counts as enough room. With ChunkBytes 1000
  // and SnapshotChunks 10 the capacity is 10000, so SnapshotBytes 10000 passes and 10001 is
  // refused.
  if (!__builtin_mul_overflow(l.ChunkBytes, l.SnapshotChunks, &capacity) && capacity < l.SnapshotBytes) {
    return NewError("snapshot chunk limits cannot carry the snapshot byte limit");
  }
  return {};
}

// Requires at least one domain, unique names, a positive schema number, and values drawn from the
// fixed word lists below. Comparison is exact, so "Config" is not accepted for "config".
Error requireConfigSyncDomains(const std::vector<configSyncDomain>& domains) {
  if (domains.empty()) return NewError("no data domains");
  // Holds views into the names owned by domains. That is sound because the vector is const here
  // and outlives the set.
  std::set<std::string_view> seen;
  for (const configSyncDomain& d : domains) {
    if (d.Name.empty() || seen.contains(d.Name) || d.Schema <= 0) {
      return NewError("domain " + GoQuote(d.Name) + " is empty, duplicated or has no schema");
    }
    if ((d.Class != "config" && d.Class != "state") || (d.Scope != "device" && d.Scope != "scoped") ||
        (d.Attention != "always" && d.Attention != "declared") ||
        (d.Delivery != "delta" && d.Delivery != "full_only")) {
      return NewError("domain " + d.Name + " has an unsupported class, scope, attention or delivery");
    }
    // A device domain may use either attention value, but a scoped one must be "declared". This
    // runs after the word lists are checked, so "always" is the one value it can still reject.
    if (d.Scope == "scoped" && d.Attention != "declared") {
      return NewError("scoped domain " + d.Name + " must be attention declared");
    }
    seen.insert(d.Name);
  }
  return {};
}

// Checks that the transport names are present and distinct, that the vocabularies have entries,
// and that no reliable request type is blank.
Error requireConfigSyncNames(const configSyncContractDocument& doc) {
  const configSyncTransport& t = doc.Transport;
  // Pointers avoid copying the strings, and they stay valid for as long as doc does. A new
  // transport name must be added here to take part in the uniqueness check.
  const std::string* names[] = {&t.Greeting, &t.GreetingAck,  &t.Attention,     &t.Push,
                                &t.PushAck,  &t.ChunkReceipt, &t.ResyncRequest, &t.RequestReceipt};
  std::set<std::string_view> distinct;
  for (const std::string* name : names) {
    // insert() returns false in second when the name is already in the set, so one call both
    // records the name and detects a duplicate.
    if (name->empty() || !distinct.insert(*name).second) {
      return NewError("transport names must be present and unique");
    }
  }
  const configSyncVocabularies& v = doc.Vocabularies;
  for (const StringList* vocabulary : {&v.PathKinds, &v.PushKinds, &v.EntryOperations, &v.AckResults,
                                       &v.AckFailureReasons, &v.ResyncReasons, &v.BaselineReasons}) {
    if (vocabulary->empty()) return NewError("a controlled vocabulary is empty");
  }
  // The list itself may be empty; it is an empty string inside it that is refused.
  for (const std::string& type : doc.ReliableRequestTypes) {
    if (type.empty()) return NewError("reliable request type is empty");
  }
  return {};
}

// Runs the cheap header checks first, then limits, domains and names, and returns the first error
// found.
Error requireConfigSyncContract(const configSyncContractDocument& doc) {
  if (doc.SchemaVersion != 1 || doc.Feature.empty()) return NewError("unsupported schema version or missing feature");
  // The relay timeout may equal the direct one but not be shorter: 5000 and 5000 pass, 5000 and
  // 4000 fail. Since NonRelay must be positive, RelayOrUnknown is then positive too.
  if (doc.AckTimeoutMS.NonRelay <= 0 || doc.AckTimeoutMS.RelayOrUnknown < doc.AckTimeoutMS.NonRelay) {
    return NewError("acknowledgement timeouts are invalid");
  }
  if (Error err = requireConfigSyncLimits(doc.Limits)) return err;
  if (Error err = requireConfigSyncDomains(doc.Domains)) return err;
  return requireConfigSyncNames(doc);
}

Result<configSyncContractDocument> mustLoadConfigSyncContract(std::string_view text) {
  Result<configSyncContractDocument> doc =
      DecodeDocument<configSyncContractDocument>(text, "decode config sync contract");
  if (!doc) return doc;
  if (Error err = requireConfigSyncContract(*doc)) return Fail(Wrap("invalid config sync contract", err));
  return doc;
}

namespace {

// These names must match the keys of the policy document exactly. Adding a category means changing
// this list, its size and the document together.
constexpr std::array<std::string_view, 8> kNativeCategories = {
    "realtime_status_query", "single_page_or_turn_read", "full_catalog_list",      "session_load", "start_turn",
    "metadata_write",        "steer_interrupt_approval", "process_start_handshake"};
constexpr std::array<std::string_view, 2> kAgentOperations = {"settings_write_ms", "runtime_health_probe_ms"};
constexpr std::array<std::string_view, 8> kH5Operations = {
    "interaction_submit", "interaction_read",      "background_work_read", "sidebar_refresh", "recall",
    "turn_page_read",     "subscription_baseline", "runtime_health_probe"};

template <typename T>
T FindOrZero(const std::map<std::string, T>& map, std::string_view name) {
  const auto it = map.find(std::string(name));
  return it == map.end() ? T{} : it->second;
}

}  // namespace

Error validateNativeCategories(const deadlinePolicy& p) {
  // Equal counts plus a successful lookup of every expected name mean the map holds exactly these
  // names. An unexpected key either changes the count or displaces a name that the loop then fails
  // to find.
  if (p.NativeCategories.size() != kNativeCategories.size()) return NewError("incomplete native deadline categories");
  for (std::string_view name : kNativeCategories) {
    const deadlineCategory category = FindOrZero(p.NativeCategories, name);
    if (!InRange(category.ItemMS, 1, p.MaxItemMS)) {
      return NewError("invalid native item deadline for " + std::string(name));
    }
    // The overall deadline is optional. When given, it may not undercut the item deadline or
    // exceed the cap: with ItemMS 2000 and MaxItemMS 30000, 1999 is refused while 2000 and 30000
    // pass.
    if (category.OverallMS && !InRange(*category.OverallMS, category.ItemMS, p.MaxItemMS)) {
      return NewError("invalid native overall deadline for " + std::string(name));
    }
  }
  return {};
}

Error validateAgentOperations(const deadlinePolicy& p) {
  if (p.AgentOperations.size() != kAgentOperations.size()) return NewError("incomplete compound Agent deadlines");
  for (std::string_view name : kAgentOperations) {
    // These compound deadlines are bounded by the 32-bit maximum and not by MaxItemMS, so they may
    // be longer than any single native item.
    if (!InRange(FindOrZero(p.AgentOperations, name), 1, kMaxInt32)) {
      return NewError("invalid compound Agent deadline for " + std::string(name));
    }
  }
  return {};
}

// Checks that each H5 timeout covers the budget it names plus the transport margin. It must run
// after the other validators, which bound the budgets used here.
Error validateH5Operations(const deadlinePolicy& p) {
  if (p.H5Operations.size() != kH5Operations.size()) return NewError("incomplete H5 deadlines");
  for (std::string_view name : kH5Operations) {
    const deadlineH5Operation op = FindOrZero(p.H5Operations, name);
    int64_t budget = 0;
    // AgentBudget is a reference by name, resolved in order: the literal "max_item_ms", then a
    // native category, then an Agent operation. The first match wins.
    if (op.AgentBudget == "max_item_ms") {
      budget = p.MaxItemMS;
    } else if (const auto category = p.NativeCategories.find(op.AgentBudget); category != p.NativeCategories.end()) {
      // Uses the overall deadline if there is one, otherwise the item deadline. ItemMS 10000 with
      // OverallMS 20000 gives a budget of 20000.
      budget = category->second.OverallMS.value_or(category->second.ItemMS);
    } else {
      // A name found nowhere yields zero here. Validated Agent operations are at least 1, so the
      // zero test below can only mean an unresolved reference.
      budget = FindOrZero(p.AgentOperations, op.AgentBudget);
    }
    // Every term is bounded by the earlier checks, so the sum cannot overflow.
    if (!InRange(op.H5TimeoutMS, 1, kMaxInt32) || budget == 0 || op.H5TimeoutMS < budget + p.H5TransportMarginMS) {
      return NewError("invalid H5 deadline for " + std::string(name) + ": " + std::to_string(op.H5TimeoutMS) +
                      " ms must cover Agent budget " + std::to_string(budget) + " ms plus " +
                      std::to_string(p.H5TransportMarginMS) + " ms");
    }
  }
  return {};
}

// The cap and margin come first because the later validators use them as bounds, and the H5 check
// comes last because it reads the categories and operations approved before it.
Error validate(const deadlinePolicy& p) {
  if (!InRange(p.MaxItemMS, 1, kMaxInt32) || !InRange(p.H5TransportMarginMS, 1, kMaxInt32)) {
    return NewError("invalid native cap or H5 transport margin");
  }
  if (Error err = validateNativeCategories(p)) return err;
  if (Error err = validateAgentOperations(p)) return err;
  return validateH5Operations(p);
}

Result<deadlinePolicy> mustLoadDeadlinePolicy(std::string_view text) {
  Result<deadlinePolicy> policy = DecodeDocument<deadlinePolicy>(text, "decode deadline policy");
  if (!policy) return policy;
  if (Error err = validate(*policy)) return Fail(Wrap("validate deadline policy", err));
  return policy;
}

// Checks each entry's parameters against the placeholders in its English text, and each error code
// against the entries. The pattern needs a capturing group, since the name is read from it.
Result<displayTextContractDocument> loadDisplayTextContract(std::string_view text, const RE2& placeholder) {
  Result<displayTextContractDocument> doc =
      DecodeDocument<displayTextContractDocument>(text, "decode display text contract");
  if (!doc) return doc;
  if (doc->SchemaVersion != 1 || doc->Entries.empty()) return Fail(NewError("invalid display text contract"));
  for (const auto& [key, entry] : doc->Entries) {
    if (key.size() < 4 || !key.starts_with("A01-") || entry.English.empty()) {
      return Fail(NewError("invalid display text contract entry: " + key));
    }
    // A set, so a placeholder used twice counts once: "{a} of {b}, {a}" yields two names and needs
    // a Params list of length two.
    std::set<std::string> placeholders;
    // A view over the entry's text that FindAndConsume moves past each match, which is what ends
    // the loop; the text itself is not changed.
    re2::StringPiece rest(entry.English);
    std::string name;
    while (RE2::FindAndConsume(&rest, placeholder, &name)) placeholders.insert(name);
    if (placeholders.size() != entry.Params.size()) {
      return Fail(NewError("invalid display text parameter list: " + key));
    }
    for (const std::string& param : entry.Params) {
      if (!placeholders.contains(param)) return Fail(NewError("unknown display text parameter: " + key));
    }
  }
  // Runs after the entries are checked, so a mapped code leads to an entry with non-empty English
  // text.
  for (const auto& [code, key] : doc->ErrorCodes) {
    if (!doc->Entries.contains(key)) return Fail(NewError("invalid display text error mapping: " + code));
  }
  return doc;
}

Result<ComposerDocumentInput> loadDocumentInputContract(std::string_view text) {
  Result<ComposerDocumentInput> input = DecodeDocument<ComposerDocumentInput>(text);
  if (!input) return input;
  // The chunk size must be exactly 262144 bytes, not merely positive, so a document with another
  // size is refused.
  if (input->Feature != "document_input_v1" || input->RequestType != "cloud.session_document.stream.request" ||
      input->ResultType != "agent.session_document.stream.result" || input->ChunkBytes != 262144) {
    return Fail(NewError("document input protocol identifiers or chunk size disagree with contract"));
  }
  // Set here after the checks succeed, replacing whatever value the decoded record had.
  input->Supported = true;
  return input;
}

Result<interactionAuthorityContractDocument> mustLoadInteractionAuthorityContract(std::string_view text) {
  Result<interactionAuthorityContractDocument> doc =
      DecodeDocument<interactionAuthorityContractDocument>(text, "decode interaction authority contract");
  if (!doc) return doc;
  const interactionAuthorityLimits& l = doc->Limits;
  // The conditions are joined so that any failure gives the same error. The device relay decision
  // must not also appear in ApprovalDecisions, which keeps the two distinguishable by value, and
  // RevisionMax must stay exactly representable as a double.
  const bool valid = doc->SchemaVersion == 1 && !doc->AlwaysDecisionFeature.empty() &&
                     !doc->DeviceAlwaysDecisionFeature.empty() && !doc->DeviceAlwaysRelayDecision.empty() &&
                     !ListContains(doc->ApprovalDecisions, doc->DeviceAlwaysRelayDecision) &&
                     !doc->QuestionKind.empty() && !doc->ApprovalKind.empty() && !doc->Kinds.empty() &&
                     !doc->ProviderConfirmations.empty() && !doc->ApprovalStates.empty() &&
                     !doc->ApprovalDecisions.empty() && l.SessionItems > 0 && l.SummaryRunes > 0 &&
                     l.PlanTextRunes > 0 && l.FeedbackRunes > 0 && InRange(l.RevisionMax, 1, kMaxSafeInteger);
  if (!valid) return Fail(NewError("invalid interaction authority contract"));
  return doc;
}

// Requires exactly the statuses listed here, in any order, and then checks that each error code
// rule refers to them without repeats.
Error validateMessageStatusContractDocument(const messageStatusContractDocument& doc) {
  if (doc.SchemaVersion != 1) return NewError("message status contract schema version is unsupported");
  constexpr std::array<std::string_view, 6> kRequired = {"received",  "delivering", "running",
                                                         "completed", "failed",     "interrupted"};
  // Six entries that include all six distinct required names leave no room for an extra or a
  // duplicate.
  if (doc.Statuses.size() != kRequired.size()) return NewError("message status contract status set is incomplete");
  for (std::string_view status : kRequired) {
    if (!ListContains(doc.Statuses, status)) return NewError("message status contract omits " + GoQuote(status));
  }
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  for (const auto& [code, rule] : doc.ErrorCodes) {
    // The empty test must come first, because front() and back() are undefined on an empty string.
    // Only the ends are checked for whitespace, so " busy" is refused but an inner space is
    // allowed.
    if (code.empty() || kSpace.find(code.front()) != std::string_view::npos ||
        kSpace.find(code.back()) != std::string_view::npos || rule.Statuses.empty()) {
      return NewError("message status contract error code rule is invalid");
    }
    // Created afresh for each code: one status may appear under several codes, but only once
    // within a single rule.
    std::set<std::string_view> seen;
    for (const std::string& status : rule.Statuses) {
      if (!ListContains(doc.Statuses, status)) {
        return NewError("message status error code " + GoQuote(code) + " references unknown status " + GoQuote(status));
      }
      if (!seen.insert(status).second) {
        return NewError("message status error code " + GoQuote(code) + " repeats status " + GoQuote(status));
      }
    }
  }
  return {};
}

Result<messageStatusContractDocument> mustLoadMessageStatusContract(std::string_view text) {
  Result<messageStatusContractDocument> doc =
      DecodeDocument<messageStatusContractDocument>(text, "decode message status contract");
  if (!doc) return doc;
  if (Error err = validateMessageStatusContractDocument(*doc)) {
    return Fail(Wrap("validate message status contract", err));
  }
  return doc;
}

Error requireModelSelectionPreferenceContract(const modelSelectionPreferenceContractDocument& doc) {
  const modelSelectionTransport& t = doc.Transport;
  // Collapses equal names, so a size of 4 below proves the four are distinct, and the absence of
  // "" proves that none is empty.
  const std::set<std::string_view> transport = {t.Write, t.AgentWrite, t.WriteResult, t.AgentWriteResult};
  // A limit missing from the map reads as zero through FindOrZero and fails the > 0 test, so all
  // four must be present and positive.
  const bool valid = doc.SchemaVersion == 1 && !doc.Feature.empty() && doc.SnapshotSchema == 1 &&
                     !doc.WriteKinds.empty() && FindOrZero(doc.Limits, "ordinary_records") > 0 &&
                     FindOrZero(doc.Limits, "custom_records") > 0 &&
                     FindOrZero(doc.Limits, "custom_capabilities") > 0 && FindOrZero(doc.Limits, "model_efforts") > 0 &&
                     transport.size() == 4 && !transport.contains("");
  if (!valid) return NewError("invalid model selection preference contract version, limits or transport");
  return {};
}

Result<modelSelectionPreferenceContractDocument> mustLoadModelSelectionPreferenceContract(std::string_view text) {
  Result<modelSelectionPreferenceContractDocument> doc =
      DecodeDocument<modelSelectionPreferenceContractDocument>(text, "decode model selection preference contract");
  if (!doc) return doc;
  if (Error err = requireModelSelectionPreferenceContract(*doc)) return Fail(err);
  return doc;
}

Result<ProtocolIncompatibilityDefinition> mustLoadProtocolIncompatibility(std::string_view text) {
  Result<ProtocolIncompatibilityDefinition> def =
      DecodeDocument<ProtocolIncompatibilityDefinition>(text, "decode protocol incompatibility contract");
  if (!def) return def;
  // Presence is all that is checked here; the contents of the strings and lists are taken as
  // decoded.
  if (def->EnvelopeType.empty() || def->Source.empty() || def->ErrorStage.empty() || def->ErrorCode.empty() ||
      def->Reasons.empty() || def->RetiredRequestTypes.empty()) {
    return Fail(NewError("protocol incompatibility contract is incomplete"));
  }
  return def;
}

Result<publicBodyRules> loadPublicBodyContract(std::string_view text) {
  Result<publicBodyRules> rules = DecodeDocument<publicBodyRules>(text, "decode public body contract");
  if (!rules) return rules;
  if (rules->Version != 1 || rules->Feature.empty() || rules->ImageReferenceFeature.empty() ||
      rules->ContentLocatorFeature.empty() || rules->MaxBlocks <= 0 || rules->MaxBytes <= 0 || rules->MaxInteger <= 0 ||
      rules->Kinds.empty()) {
    return Fail(NewError("invalid public body contract"));
  }
  return rules;
}

Result<sessionBackgroundActivityContractFile> loadSessionBackgroundActivityContract(std::string_view text) {
  Result<sessionBackgroundActivityContractFile> doc =
      DecodeDocument<sessionBackgroundActivityContractFile>(text, "decode session background activity contract");
  if (!doc) return doc;
  const sessionBackgroundActivityLimits& l = doc->Limits;
  // The limits are compared for equality, not just for being positive, and exactly five kinds are
  // required. A changed number in the document therefore needs the same change here.
  if (doc->SchemaVersion != 1 || doc->Feature.empty() || doc->Kinds.size() != 5 || l.Tasks != 50 ||
      l.DescriptionRunes != 160 || l.IdentityRunes != 256 || l.InstanceGenerationRunes != 128) {
    return Fail(NewError("invalid session background activity contract"));
  }
  return doc;
}

Result<sessionExecutionObservationContract> loadSessionExecutionObservationContract(std::string_view text) {
  Result<sessionExecutionObservationContract> doc =
      DecodeDocument<sessionExecutionObservationContract>(text, "decode session execution observation contract");
  if (!doc) return doc;
  if (doc->SchemaVersion != 1 || doc->States.empty() || doc->InstanceGenerationRunes <= 0) {
    return Fail(NewError("invalid session execution observation contract"));
  }
  return doc;
}

Result<sessionListFailureContract> loadSessionListFailureContract(std::string_view text) {
  Result<sessionListFailureContract> doc =
      DecodeDocument<sessionListFailureContract>(text, "decode session list failure contract");
  if (!doc) return doc;
  if (doc->SchemaVersion != 1 || doc->Feature.empty() || doc->ErrorCodes.empty()) {
    return Fail(NewError("invalid session list failure contract"));
  }
  return doc;
}

Result<sessionStateContractDocument> mustLoadSessionStateContract(std::string_view text) {
  Result<sessionStateContractDocument> doc =
      DecodeDocument<sessionStateContractDocument>(text, "decode session state contract");
  if (!doc) return doc;
  if (doc->SchemaVersion != 1 || doc->LegacyControlFeature.empty()) {
    return Fail(NewError("invalid session state contract version or limits"));
  }
  return doc;
}

Result<publicContentContractDocument> mustLoadPublicContentContract(std::string_view text) {
  Result<publicContentContractDocument> doc =
      DecodeDocument<publicContentContractDocument>(text, "decode public content contract");
  if (!doc) return doc;
  // "replace" is the one update mode accepted; any other word stops the load.
  if (doc->Version != 1 || doc->Feature.empty() || doc->Update != "replace" || doc->Kinds.empty()) {
    return Fail(NewError("invalid public content contract"));
  }
  return doc;
}

Result<UserInteractionContract> loadUserInteractionContract(std::string_view text) {
  Result<UserInteractionContract> doc =
      DecodeDocument<UserInteractionContract>(text, "decode user interaction contract");
  if (!doc) return doc;
  if (doc->SchemaVersion != 1 || doc->Feature.empty() || doc->Limits.Questions < 1 || doc->Limits.AnswerRunes < 1) {
    return Fail(NewError("invalid user interaction contract"));
  }
  return doc;
}

// Builds the result by running the steps in table order. On success the caller owns the object; on
// failure it receives a ContractLoadError naming the step, and the partly filled object is
// destroyed.
Result<std::unique_ptr<LoadedContracts>> LoadContracts(std::span<const ContractDocument> docs, LoadScope scope) {
  // Must come before the table is built, because the helpers below index docs without a bounds
  // check and the step names are read as the table is constructed. It applies in the reduced scope
  // too.
  if (docs.size() != kContractDocumentCount) {
    return Fail(MakeError<ContractLoadError>("contract documents",
                                             NewError("expected " + std::to_string(kContractDocumentCount) +
                                                      " contract documents, got " + std::to_string(docs.size()))));
  }
  auto c = std::make_unique<LoadedContracts>();
  // Document numbers start at 1, so text(1) reads docs[0]. The position in docs decides which
  // loader gets the text; the name is used only for error reports.
  auto text = [&](int number) { return docs[number - 1].text; };
  auto doc = [&](int number) { return std::string(docs[number - 1].name); };

  // One unit of loading. The functions capture the locals of LoadContracts by reference, so a Step
  // must not outlive the call. Nothing is decoded until run is called.
  struct Step {
    std::string name;
    std::function<Error()> run;
    // Marks steps that still run under kReadValuesOnly. Such a step must not depend on the result
    // of an unmarked one, which would have been skipped.
    bool read_after_load = false;
  };
  // The order of loading; nothing after the first failure runs.
  const Step steps[] = {
      {doc(1),
       [&] { return Store(DecodeDocument<AgentBackgroundOperationDefinition>(text(1)), c->AgentBackgroundOperation); }},
      {doc(1),
       [&] { return Store(CompilePattern(c->AgentBackgroundOperation.OperationPattern), c->OperationPattern); }},
      {doc(2),
       [&] {
         return Store(DecodeDocument<AgentRequestFailureDefinition>(text(2), "decode Agent request failure definition"),
                      c->AgentRequestFailure);
       }},
      {doc(3), [&] { return Store(DecodeDocument<AgentRuntimeIncidentDefinition>(text(3)), c->AgentRuntimeIncident); }},
      {doc(4),
       [&] {
         return Store(DecodeDocument<AgentSessionDeliveryFailureDefinition>(
                          text(4), "decode Agent session delivery failure definition"),
                      c->AgentSessionDeliveryFailure);
       }},
      {doc(5), [&] { return Store(loadAgentStartupFailureDefinition(text(5)), c->AgentStartupFailure); }},
      {doc(6), [&] { return Store(loadBackgroundWorkSchema(text(6)), c->BackgroundWork); }},
      {doc(7), [&] { return Store(mustLoadConfigSyncContract(text(7)), c->ConfigSync); }},
      {doc(8), [&] { return Store(mustLoadDeadlinePolicy(text(8)), c->Deadlines); }},
      {"display text placeholder pattern",
       [&] { return Store(CompilePattern(kPlaceholderPattern), c->PlaceholderPattern); }},
      {doc(9), [&] { return Store(loadDisplayTextContract(text(9), *c->PlaceholderPattern), c->DisplayText); }},
      {doc(10), [&] { return Store(loadDocumentInputContract(text(10)), c->DocumentInput); }},
      {doc(11),
       [&] {
         return Store(DecodeDocument<HTTPOriginDefinition>(text(11), "decode HTTP origin definition"), c->HTTPOrigin);
       }},
      {doc(12), [&] { return Store(mustLoadInteractionAuthorityContract(text(12)), c->InteractionAuthority); }},
      {"decimal number pattern", [&] { return Store(CompilePattern(kDecimalNumberPattern), c->DecimalNumberPattern); }},
      {doc(13), [&] { return Store(mustLoadMessageStatusContract(text(13)), c->MessageStatus); }},
      {"lowercase identifier pattern",
       [&] { return Store(CompilePattern(kLowercaseIdentifierPattern), c->LowercaseIdentifierPattern); }},
      {doc(14), [&] { return Store(mustLoadModelSelectionPreferenceContract(text(14)), c->ModelSelectionPreference); }},
      {doc(15),
       [&] {
         return Store(DecodeDocument<NativeInteractionBackgroundDefinition>(text(15)), c->NativeInteractionBackground);
       }},
      {doc(16),
       [&] {
         // The record is stored first and checked in place afterwards. A rejected record never
         // reaches the caller, because the failing step discards the whole object.
         if (Error err = Store(DecodeDocument<nativeSessionV2ContractFile>(text(16)), c->NativeSessionV2)) return err;
         const nativeSessionV2ContractFile& s = c->NativeSessionV2;
         if (s.SchemaVersion != 2 || s.Feature != "native_session_identity_v1" || s.SessionStatus.Feature.empty() ||
             s.AttentionRead.Type != "agent.session.attention.read.request" ||
             s.IdentityMigration.Type != "agent.session.identity.migration") {
           return NewError("invalid native session v2 contract");
         }
         return Error();
       }},
      {doc(17), [&] { return Store(DecodeDocument<p2pICEPhaseSchema>(text(17)), c->ICEPhase); }, true},
      {"special-use prefixes",
       [&] {
         for (std::string_view prefix_text : kSpecialUsePrefixes) {
           Result<AddressPrefix> prefix = AddressPrefix::Parse(prefix_text);
           if (!prefix) return prefix.error();
           // Prefixes are appended in array order, and the first one that fails to parse ends the
           // step.
           c->SpecialUsePrefixes.push_back(std::move(*prefix));
         }
         return Error();
       },
       true},
      {doc(18), [&] { return Store(mustLoadProtocolIncompatibility(text(18)), c->ProtocolIncompatibility); }},
      {doc(19), [&] { return Store(loadPublicBodyContract(text(19)), c->PublicBody); }},
      {"image type pattern", [&] { return Store(CompilePattern(kImageTypePattern), c->ImageTypePattern); }},
      {doc(20),
       [&] {
         if (Error err = Store(DecodeDocument<relayContentContractFile>(text(20)), c->RelayContent)) return err;
         if (c->RelayContent.SchemaVersion != 1 || c->RelayContent.Kinds.empty()) {
           return NewError("invalid relay content contract");
         }
         return Error();
       }},
      {doc(21),
       [&] {
         return Store(
             DecodeDocument<RequestAdmissionDefinition>(text(21), "decode embedded request admission contract"),
             c->RequestAdmission);
       }},
      {doc(22), [&] { return Store(loadSessionBackgroundActivityContract(text(22)), c->SessionBackgroundActivity); }},
      {doc(23),
       [&] { return Store(loadSessionExecutionObservationContract(text(23)), c->SessionExecutionObservation); }},
      {doc(24), [&] { return Store(loadSessionListFailureContract(text(24)), c->SessionListFailure); }},
      {doc(25), [&] { return Store(mustLoadSessionStateContract(text(25)), c->SessionState); }},
      {doc(26), [&] { return Store(DecodeDocument<subagentContract>(text(26)), c->Subagent); }},
      {"AP code pattern", [&] { return Store(CompilePattern(kAPCodePattern), c->APCodePattern); }},
      {"time-ordered identifier pattern",
       [&] { return Store(CompilePattern(kTimeOrderedIDPattern), c->TimeOrderedIDPattern); }},
      {doc(27), [&] { return Store(mustLoadPublicContentContract(text(27)), c->PublicContent); }},
      {doc(28),
       [&] {
         if (Error err = Store(DecodeDocument<workItemContractFile>(text(28)), c->WorkItem)) return err;
         const workItemContractFile& w = c->WorkItem;
         // The reserved tail position must equal the largest exactly representable integer, so no
         // larger exact position can follow it.
         if (w.SchemaVersion != 1 || w.Feature.empty() || w.Shapes.empty() ||
             w.Position.ReservedTailPosition != kMaxSafeInteger) {
           return NewError("invalid work item contract");
         }
         return Error();
       }},
      {doc(29), [&] { return Store(DecodeDocument<usageContract>(text(29)), c->Usage); }},
      {doc(29),
       [&] {
         // Depends on the preceding step having stored Usage. Both steps carry the same document
         // name, so a bad pattern is reported against the document that contains it.
         for (const auto& [name, pattern] : c->Usage.Patterns) {
           // The [] operator creates a null entry before the result is stored. If compilation
           // fails that entry stays null, but the object holding it is dropped with the error.
           if (Error err = Store(CompilePattern(pattern), c->UsagePatterns[name])) return err;
         }
         return Error();
       }},
      {doc(30), [&] { return Store(loadUserInteractionContract(text(30)), c->UserInteraction); }},
  };
  for (const Step& step : steps) {
    // In the reduced scope the fields of skipped steps keep their initial state, so a caller using
    // it must read only what the marked steps fill.
    if (scope == LoadScope::kReadValuesOnly && !step.read_after_load) continue;
    if (Error err = step.run()) return Fail(MakeError<ContractLoadError>(step.name, err));
  }
  return c;
}

}  // namespace brindlex::protocol
