/*
 * Turns one command text into a Command in two stages. The parse rejects malformed JSON before a
 * member is written; the reader then goes over the parsed root and fills one member per listed
 * key. dispatch calls this before it routes, so a command that fails here reaches no handler.
 */
#include "core/bridge/command.h"

namespace brindlex::bridge {

Error DecodeCommand(std::string_view text, Command& out) {
  Result<json::Document> doc = json::Document::Parse(text);
  if (!doc) return doc.error();
  // The name "command" starts the path in a type error: a number under "operation" is reported
  // against command.operation.
  json::ObjectReader r(doc->root(), "command");
  r.Field("credential_scope", out.credential_scope)
      .Field("document_epoch", out.document_epoch)
      .Field("operation", out.operation)
      .Field("config_path", out.config_path)
      .Field("request", out.request)
      .Field("request_id", out.request_id)
      .Field("environment", out.environment)
      .Field("generation", out.generation)
      .Field("path_confirmation", out.path_confirmation)
      .Field("written_phase", out.written_phase)
      .Field("phase_signal", out.phase_signal)
      .Field("phase_description", out.phase_description)
      .Field("phase_request_id", out.phase_request_id)
      .Field("phase_sdp", out.phase_sdp)
      .Field("ice_phase_peer_support", out.ice_phase_peer_support)
      .Field("peer_id", out.peer_id)
      .Field("turn_probe", out.turn_probe)
      .Field("peer_config", out.peer_config)
      .Field("offer_options", out.offer_options)
      .Field("label", out.label)
      .Field("description", out.description)
      .Field("candidate", out.candidate)
      .Field("text", out.text)
      .Field("data", out.data)
      .Field("binary", out.binary)
      .Field("records", out.records)
      .Field("emergency", out.emergency)
      .Field("frontend", out.frontend)
      .Field("source_error_summary", out.source_error_summary)
      .Field("shutdown_budget_ms", out.shutdown_budget_ms)
      .Field("update", out.update)
      .Field("service_bootstrap", out.service_bootstrap);
  // The chained reads return the reader, not an Error, so a field of the wrong type surfaces only
  // here. When this fails, out must not be used.
  return r.Finish();
}

}  // namespace brindlex::bridge
