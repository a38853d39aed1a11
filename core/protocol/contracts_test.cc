#include "core/protocol/contracts.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace brindlex::protocol {
namespace {

using Json = nlohmann::ordered_json;
using Edit = std::function<std::string(std::string)>;

// An edit of the document's JSON, written back compactly.
Edit EditJson(std::function<void(Json&)> change) {
  return [change](std::string text) {
    Json doc = Json::parse(text);
    change(doc);
    return doc.dump();
  };
}

// The embedded documents with one of them changed.
class ChangedDocuments {
 public:
  ChangedDocuments(std::string_view name, const Edit& edit) {
    for (const ContractDocument& doc : EmbeddedContractDocuments()) texts_.emplace_back(doc.text);
    for (size_t i = 0; i < texts_.size(); ++i) {
      if (EmbeddedContractDocuments()[i].name == name) {
        texts_[i] = edit(texts_[i]);
        found_ = true;
      }
    }
    for (size_t i = 0; i < texts_.size(); ++i) docs_.push_back({EmbeddedContractDocuments()[i].name, texts_[i]});
  }
  bool found() const { return found_; }
  std::span<const ContractDocument> documents() const { return docs_; }

 private:
  std::vector<std::string> texts_;
  std::vector<ContractDocument> docs_;
  bool found_ = false;
};

TEST(EmbeddedContractsTest, LoadAndExposeTheICEPhaseContractAndPrefixes) {
  ASSERT_EQ(EmbeddedContractDocuments().size(), kContractDocumentCount);
  for (const ContractDocument& doc : EmbeddedContractDocuments()) EXPECT_FALSE(doc.text.empty()) << doc.name;
  Error err = CheckContracts(EmbeddedContractDocuments());
  ASSERT_FALSE(err) << err.text();

  const p2pICEPhaseSchema& ice = P2PICEPhaseSchema();
  EXPECT_TRUE(ice.Enabled);
  EXPECT_EQ(ice.Attribute, "brindlex-ice-phase");
  EXPECT_EQ(ice.RecordField, "brindlex_ice_phase");
  EXPECT_EQ(ice.AttributeValueMaxBytes, 192);
  EXPECT_EQ(ice.Modes, (std::vector<std::string>{"v4-first", "v6-reuse", "v6-fallback"}));
  EXPECT_EQ(ice.FallbackReasons, (std::vector<std::string>{"no-family", "exhausted", "timeout"}));
  EXPECT_EQ(ice.Results, (std::vector<std::string>{"accept", "no-family"}));
  EXPECT_EQ(ice.StageReasons, (std::vector<std::string>{"no-family", "exhausted"}));
  EXPECT_EQ(ice.SwitchResults, (std::vector<std::string>{"accept", "no-family", "channel-open"}));
  const std::map<std::string, std::vector<std::string>> operations = {
      {"candidate", {"family", "seq"}}, {"gather-done", {"family", "last_seq"}}, {"unavailable", {"family", "reason"}},
      {"switch6", {"reason"}},          {"switch6-ack", {"reason", "result"}},
  };
  EXPECT_EQ(ice.Operations, operations);

  std::vector<std::string> prefixes;
  for (const AddressPrefix& p : SpecialUsePrefixes()) prefixes.push_back(p.text);
  EXPECT_EQ(prefixes,
            (std::vector<std::string>{"0.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24", "192.0.2.0/24", "198.18.0.0/15",
                                      "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4", "2001:db8::/32"}));
}

struct Case {
  const char* name;
  const char* document;
  Edit edit;
  std::string error;  // empty: the changed set still loads
  bool error_is_prefix = false;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    ChangedDocuments docs(c.document, c.edit);
    ASSERT_TRUE(docs.found()) << c.name;
    Error err = CheckContracts(docs.documents());
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    const auto* failure = As<ContractLoadError>(err);
    ASSERT_NE(failure, nullptr) << c.name;
    EXPECT_EQ(failure->document(), c.document) << c.name;
    if (c.error_is_prefix) {
      EXPECT_EQ(err.text().substr(0, c.error.size()), c.error) << c.name << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), c.error) << c.name;
    }
  }
}

TEST(ContractChecksTest, DeadlinePolicy) {
  constexpr const char* kDoc = "deadline_policy.json";
  RunCases({
      {"recall covers its start_turn overall budget plus margin exactly", kDoc,
       EditJson([](Json& j) { j["h5_operations"]["recall"]["h5_timeout_ms"] = 65000; }), ""},
      {"recall one millisecond short", kDoc,
       EditJson([](Json& j) { j["h5_operations"]["recall"]["h5_timeout_ms"] = 64999; }),
       "validate deadline policy: invalid H5 deadline for recall: 64999 ms must cover Agent budget 60000 ms plus "
       "5000 ms"},
      {"budget naming nothing is zero", kDoc,
       EditJson([](Json& j) { j["h5_operations"]["interaction_submit"]["agent_budget"] = "nothing"; }),
       "validate deadline policy: invalid H5 deadline for interaction_submit: 15000 ms must cover Agent budget 0 ms "
       "plus 5000 ms"},
      {"max_item_ms budget", kDoc,
       EditJson([](Json& j) { j["h5_operations"]["runtime_health_probe"]["agent_budget"] = "max_item_ms"; }),
       "validate deadline policy: invalid H5 deadline for runtime_health_probe: 10000 ms must cover Agent budget "
       "120000 ms plus 5000 ms"},
      {"max_item_ms budget covered", kDoc, EditJson([](Json& j) {
         j["h5_operations"]["runtime_health_probe"] = {{"h5_timeout_ms", 125000}, {"agent_budget", "max_item_ms"}};
       }),
       ""},
      {"category without overall uses its item deadline", kDoc,
       EditJson([](Json& j) { j["h5_operations"]["interaction_submit"]["h5_timeout_ms"] = 14999; }),
       "validate deadline policy: invalid H5 deadline for interaction_submit: 14999 ms must cover Agent budget "
       "10000 ms plus 5000 ms"},
      {"zero cap", kDoc, EditJson([](Json& j) { j["max_item_ms"] = 0; }),
       "validate deadline policy: invalid native cap or H5 transport margin"},
      {"margin above 32 bits", kDoc, EditJson([](Json& j) { j["h5_transport_margin_ms"] = 2147483648LL; }),
       "validate deadline policy: invalid native cap or H5 transport margin"},
      {"seven categories", kDoc, EditJson([](Json& j) { j["native_categories"].erase("metadata_write"); }),
       "validate deadline policy: incomplete native deadline categories"},
      {"misnamed category reads as zero", kDoc, EditJson([](Json& j) {
         j["native_categories"]["metadata_writes"] = j["native_categories"]["metadata_write"];
         j["native_categories"].erase("metadata_write");
       }),
       "validate deadline policy: invalid native item deadline for metadata_write"},
      {"item above cap", kDoc, EditJson([](Json& j) { j["native_categories"]["start_turn"]["item_ms"] = 120001; }),
       "validate deadline policy: invalid native item deadline for start_turn"},
      {"overall below item", kDoc,
       EditJson([](Json& j) { j["native_categories"]["start_turn"]["overall_ms"] = 29999; }),
       "validate deadline policy: invalid native overall deadline for start_turn"},
      {"three agent operations", kDoc, EditJson([](Json& j) { j["agent_operations"]["extra_ms"] = 1; }),
       "validate deadline policy: incomplete compound Agent deadlines"},
      {"zero agent operation", kDoc, EditJson([](Json& j) { j["agent_operations"]["settings_write_ms"] = 0; }),
       "validate deadline policy: invalid compound Agent deadline for settings_write_ms"},
      {"seven front-end operations", kDoc, EditJson([](Json& j) { j["h5_operations"].erase("recall"); }),
       "validate deadline policy: incomplete H5 deadlines"},
      {"wrong type", kDoc, EditJson([](Json& j) { j["max_item_ms"] = "120000"; }),
       "decode deadline policy: json: ", true},
  });
}

TEST(ContractChecksTest, DisplayTexts) {
  constexpr const char* kDoc = "display_text.json";
  auto entry = [](std::string english, std::vector<std::string> params) {
    return EditJson([=](Json& j) { j["entries"]["A01-050"] = {{"english", english}, {"params", params}}; });
  };
  RunCases({
      {"two placeholders, one named", kDoc, entry("{a} and {b}", {"a"}),
       "invalid display text parameter list: A01-050"},
      {"two placeholders, both named", kDoc, entry("{a} and {b}", {"b", "a"}), ""},
      {"same placeholder twice counts once", kDoc, entry("{a} then {a}", {"a"}), ""},
      {"named parameter not in the text", kDoc, entry("{a} only", {"b"}), "unknown display text parameter: A01-050"},
      {"parameter listed twice", kDoc, entry("{a} only", {"a", "a"}), "invalid display text parameter list: A01-050"},
      {"key without the A01- prefix", kDoc, EditJson([](Json& j) {
         j["entries"]["B01-001"] = {{"english", "x"}, {"params", Json::array()}};
       }),
       "invalid display text contract entry: B01-001"},
      {"empty English text", kDoc, entry("", {}), "invalid display text contract entry: A01-050"},
      {"error code mapped to no entry", kDoc,
       EditJson([](Json& j) { j["error_codes"]["request_timeout"] = "A01-999"; }),
       "invalid display text error mapping: request_timeout"},
      {"no entries", kDoc, EditJson([](Json& j) { j["entries"] = Json::object(); }), "invalid display text contract"},
      {"schema version 2", kDoc, EditJson([](Json& j) { j["schema_version"] = 2; }), "invalid display text contract"},
      {"entries of the wrong type", kDoc, EditJson([](Json& j) { j["entries"] = Json::array(); }),
       "decode display text contract: json: ", true},
  });
}

TEST(ContractChecksTest, ConfigSync) {
  constexpr const char* kDoc = "config_sync.json";
  auto domain = [](std::string_view name) {
    return [name](Json& j) -> Json& {
      for (Json& d : j["domains"]) {
        if (d["name"] == name) return d;
      }
      throw std::runtime_error("no domain");
    };
  };
  RunCases({
      {"snapshot limit carried exactly", kDoc, EditJson([](Json& j) {
         j["limits"]["chunk_bytes"] = 131072;
         j["limits"]["snapshot_chunks"] = 512;
         j["limits"]["snapshot_bytes"] = 67108864;
       }),
       ""},
      {"snapshot limit one byte more", kDoc, EditJson([](Json& j) { j["limits"]["snapshot_bytes"] = 67108865; }),
       "invalid config sync contract: snapshot chunk limits cannot carry the snapshot byte limit"},
      {"chunk product beyond 64 bits carries any limit", kDoc, EditJson([](Json& j) {
         j["limits"]["chunk_bytes"] = 4611686018427387904LL;
         j["limits"]["snapshot_chunks"] = 4;
       }),
       ""},
      {"scoped domain always attentive", kDoc,
       EditJson([=](Json& j) { domain("session_drafts")(j)["attention"] = "always"; }),
       "invalid config sync contract: scoped domain session_drafts must be attention declared"},
      {"duplicate domain", kDoc, EditJson([](Json& j) { j["domains"].push_back(j["domains"][0]); }),
       "invalid config sync contract: domain \"appearance\" is empty, duplicated or has no schema"},
      {"domain without schema", kDoc, EditJson([=](Json& j) { domain("privacy")(j)["schema"] = 0; }),
       "invalid config sync contract: domain \"privacy\" is empty, duplicated or has no schema"},
      {"unsupported class", kDoc, EditJson([=](Json& j) { domain("privacy")(j)["class"] = "secret"; }),
       "invalid config sync contract: domain privacy has an unsupported class, scope, attention or delivery"},
      {"no domains", kDoc, EditJson([](Json& j) { j["domains"] = Json::array(); }),
       "invalid config sync contract: no data domains"},
      {"schema version 2", kDoc, EditJson([](Json& j) { j["schema_version"] = 2; }),
       "invalid config sync contract: unsupported schema version or missing feature"},
      {"relay timeout below non-relay", kDoc, EditJson([](Json& j) { j["ack_timeout_ms"]["relay_or_unknown"] = 4999; }),
       "invalid config sync contract: acknowledgement timeouts are invalid"},
      {"zero limit", kDoc, EditJson([](Json& j) { j["limits"]["delta_ops"] = 0; }),
       "invalid config sync contract: limit delta_ops must be positive"},
      {"transport name repeated", kDoc, EditJson([](Json& j) { j["transport"]["push_ack"] = j["transport"]["push"]; }),
       "invalid config sync contract: transport names must be present and unique"},
      {"transport name missing", kDoc, EditJson([](Json& j) { j["transport"].erase("request_receipt"); }),
       "invalid config sync contract: transport names must be present and unique"},
      {"empty vocabulary", kDoc, EditJson([](Json& j) { j["vocabularies"]["baseline_reasons"] = Json::array(); }),
       "invalid config sync contract: a controlled vocabulary is empty"},
      {"empty reliable request type", kDoc, EditJson([](Json& j) { j["reliable_request_types"].push_back(""); }),
       "invalid config sync contract: reliable request type is empty"},
      {"limits of the wrong type", kDoc, EditJson([](Json& j) { j["limits"] = "none"; }),
       "decode config sync contract: json: ", true},
  });
}

TEST(ContractChecksTest, MessageStatuses) {
  constexpr const char* kDoc = "message_status.json";
  RunCases({
      {"schema version 2", kDoc, EditJson([](Json& j) { j["schema_version"] = 2; }),
       "validate message status contract: message status contract schema version is unsupported"},
      {"five statuses", kDoc, EditJson([](Json& j) { j["statuses"].erase(5); }),
       "validate message status contract: message status contract status set is incomplete"},
      {"a required status renamed", kDoc, EditJson([](Json& j) { j["statuses"][2] = "executing"; }),
       "validate message status contract: message status contract omits \"running\""},
      {"unknown status", kDoc, EditJson([](Json& j) { j["error_codes"]["agent_offline"]["statuses"] = {"lost"}; }),
       "validate message status contract: message status error code \"agent_offline\" references unknown status "
       "\"lost\""},
      {"repeated status", kDoc, EditJson([](Json& j) {
         j["error_codes"]["agent_offline"]["statuses"] = {"failed", "failed"};
       }),
       "validate message status contract: message status error code \"agent_offline\" repeats status \"failed\""},
      {"code with trailing space", kDoc, EditJson([](Json& j) {
         j["error_codes"]["padded "] = {{"statuses", {"failed"}}};
       }),
       "validate message status contract: message status contract error code rule is invalid"},
      {"code without statuses", kDoc,
       EditJson([](Json& j) { j["error_codes"]["agent_offline"]["statuses"] = Json::array(); }),
       "validate message status contract: message status contract error code rule is invalid"},
      {"statuses of the wrong type", kDoc, EditJson([](Json& j) { j["statuses"] = 6; }),
       "decode message status contract: json: ", true},
  });
}

TEST(ContractChecksTest, OtherDocuments) {
  RunCases({
      {"operation pattern that does not compile", "agent_background_operation.json",
       EditJson([](Json& j) { j["operation_pattern"] = "^[a-z"; }), "missing ]: [a-z"},
      {"truncated text", "agent_background_operation.json", [](std::string t) { return t.substr(0, 10); },
       "unexpected end of JSON input"},
      {"request failure of the wrong type", "agent_request_failure.json",
       EditJson([](Json& j) { j["error_code"] = 7; }), "decode Agent request failure definition: json: ", true},
      {"runtime incident of the wrong type", "agent_runtime_incident.json",
       EditJson([](Json& j) { j["states"] = "active"; }), "json: ", true},
      {"session delivery failure of the wrong type", "agent_session_delivery_failure.json",
       EditJson([](Json& j) { j["retryable"] = "yes"; }),
       "decode Agent session delivery failure definition: json: ", true},
      {"startup failure of the wrong type", "agent_startup_failure.json", EditJson([](Json& j) { j["stages"] = 2; }),
       "decode Agent startup failure contract: json: ", true},
      {"resident no longer boolean", "background_work.json",
       EditJson([](Json& j) { j["optional_task_fields"]["resident"] = "string"; }), "invalid background work schema"},
      {"background work ui feature", "background_work.json",
       EditJson([](Json& j) { j["ui_feature"] = "background_work_card_ui_v2"; }), "invalid background work schema"},
      {"document chunk size", "document_input.json", EditJson([](Json& j) { j["chunk_bytes"] = 131072; }),
       "document input protocol identifiers or chunk size disagree with contract"},
      {"document request type", "document_input.json",
       EditJson([](Json& j) { j["request_type"] = "cloud.session_document.request"; }),
       "document input protocol identifiers or chunk size disagree with contract"},
      {"HTTP origin of the wrong type", "http_origin.json", EditJson([](Json& j) { j["source"] = true; }),
       "decode HTTP origin definition: json: ", true},
      {"relay decision among approval decisions", "interaction_authority.json",
       EditJson([](Json& j) { j["device_always_relay_decision"] = "deny"; }), "invalid interaction authority contract"},
      {"revision maximum beyond 2^53-1", "interaction_authority.json",
       EditJson([](Json& j) { j["limits"]["revision_max"] = 9007199254740992LL; }),
       "invalid interaction authority contract"},
      {"interaction authority limit zero", "interaction_authority.json",
       EditJson([](Json& j) { j["limits"]["feedback_runes"] = 0; }), "invalid interaction authority contract"},
      {"model selection transport names repeat", "model_selection_preference.json",
       EditJson([](Json& j) { j["transport"]["write_result"] = j["transport"]["write"]; }),
       "invalid model selection preference contract version, limits or transport"},
      {"model selection limit zero", "model_selection_preference.json",
       EditJson([](Json& j) { j["limits"]["model_efforts"] = 0; }),
       "invalid model selection preference contract version, limits or transport"},
      {"native interaction of the wrong type", "native_interaction_background.json",
       EditJson([](Json& j) { j["error_codes"] = "x"; }), "json: ", true},
      {"native session attention read type", "native_session_v2.json",
       EditJson([](Json& j) { j["attention_read"]["type"] = "session.attention.read.request"; }),
       "invalid native session v2 contract"},
      {"native session schema 1", "native_session_v2.json", EditJson([](Json& j) { j["schema_version"] = 1; }),
       "invalid native session v2 contract"},
      {"ICE phase flag of the wrong type", "p2p_ice_phase.json", EditJson([](Json& j) { j["enabled"] = "yes"; }),
       "json: ", true},
      {"no incompatibility reasons", "protocol_incompatibility.json",
       EditJson([](Json& j) { j["reasons"] = Json::array(); }), "protocol incompatibility contract is incomplete"},
      {"public body without blocks", "public_body.json", EditJson([](Json& j) { j["max_blocks"] = 0; }),
       "invalid public body contract"},
      {"relay content without kinds", "relay_content.json", EditJson([](Json& j) { j["kinds"] = Json::object(); }),
       "invalid relay content contract"},
      {"request admission of the wrong type", "request_admission.json",
       EditJson([](Json& j) { j["max_frame_bytes"] = "2048"; }),
       "decode embedded request admission contract: json: ", true},
      {"background activity task limit", "session_background_activity.json",
       EditJson([](Json& j) { j["limits"]["tasks"] = 51; }), "invalid session background activity contract"},
      {"background activity with four kinds", "session_background_activity.json",
       EditJson([](Json& j) { j["kinds"].erase(4); }), "invalid session background activity contract"},
      {"execution observation without states", "session_execution_observation.json",
       EditJson([](Json& j) { j["states"] = Json::array(); }), "invalid session execution observation contract"},
      {"session list without error codes", "session_list_failure.json",
       EditJson([](Json& j) { j["error_codes"] = Json::object(); }), "invalid session list failure contract"},
      {"session state without legacy feature", "session_state.json",
       EditJson([](Json& j) { j["legacy_control_feature"] = ""; }), "invalid session state contract version or limits"},
      {"subagent text not JSON", "subagent_activity.json", [](std::string t) { return t + "}"; }, "invalid character",
       true},
      {"public content appends", "turn_public_content.json", EditJson([](Json& j) { j["update"] = "append"; }),
       "invalid public content contract"},
      {"work item tail position", "turn_work_item.json",
       EditJson([](Json& j) { j["position"]["reserved_tail_position"] = 9007199254740990LL; }),
       "invalid work item contract"},
      {"usage pattern that does not compile", "usage.json", EditJson([](Json& j) { j["patterns"]["model"] = "(a"; }),
       "missing ): (a"},
      {"user interaction without questions", "user_interaction.json",
       EditJson([](Json& j) { j["limits"]["questions"] = 0; }), "invalid user interaction contract"},
  });
}

TEST(ContractChecksTest, FirstFailureInLoadOrderWins) {
  std::vector<std::string> texts;
  for (const ContractDocument& doc : EmbeddedContractDocuments()) texts.emplace_back(doc.text);
  std::vector<ContractDocument> docs;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string_view name = EmbeddedContractDocuments()[i].name;
    if (name == "usage.json" || name == "document_input.json") texts[i] = "{";
    docs.push_back({name, texts[i]});
  }
  Error err = CheckContracts(docs);
  ASSERT_TRUE(err);
  ASSERT_NE(As<ContractLoadError>(err), nullptr);
  EXPECT_EQ(As<ContractLoadError>(err)->document(), "document_input.json");
}

TEST(ContractChecksTest, WrongNumberOfDocumentsFails) {
  Error err = CheckContracts(EmbeddedContractDocuments().first(29));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "expected 30 contract documents, got 29");
}

TEST(LoadContractsOrExitTest, FailureEndsTheProcessNamingTheDocument) {
  ChangedDocuments docs("deadline_policy.json",
                        EditJson([](Json& j) { j["h5_operations"]["recall"]["h5_timeout_ms"] = 64999; }));
  EXPECT_EXIT(LoadContractsOrExit(docs.documents()), testing::ExitedWithCode(1),
              "^embedded contract deadline_policy\\.json: validate deadline policy: invalid H5 deadline for recall: "
              "64999 ms must cover Agent budget 60000 ms plus 5000 ms\n$");
}

// The digest stands for the documents that passed the build's load: any
// change of a name, a text, the order or the count must change it, and
// moving a byte between a name and its text too.
TEST(DocumentsDigestTest, EveryChangeOfTheDocumentsChangesIt) {
  const std::vector<ContractDocument> shipped(EmbeddedContractDocuments().begin(), EmbeddedContractDocuments().end());
  const uint64_t digest = DocumentsDigest(shipped);
  EXPECT_EQ(DocumentsDigest(EmbeddedContractDocuments()), digest);
  const std::string first_text(shipped[0].text);
  const std::string one_byte_changed = first_text.substr(0, first_text.size() - 1) + " ";
  struct Case {
    const char* name;
    std::vector<ContractDocument> documents;
  };
  std::vector<Case> cases = {
      {"one byte of a text", shipped},
      {"a name", shipped},
      {"two documents swapped", shipped},
      {"one document fewer", {shipped.begin(), shipped.end() - 1}},
  };
  cases[0].documents[0].text = one_byte_changed;
  cases[1].documents[0].name = "renamed.json";
  std::swap(cases[2].documents[0], cases[2].documents[1]);
  for (const Case& c : cases) EXPECT_NE(DocumentsDigest(c.documents), digest) << c.name;
  EXPECT_NE(DocumentsDigest(std::vector<ContractDocument>{{"ab", "c"}}),
            DocumentsDigest(std::vector<ContractDocument>{{"a", "bc"}}));
}

}  // namespace
}  // namespace brindlex::protocol
