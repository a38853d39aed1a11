// The message envelope of the protocol that the web front-end, the agent and
// the cloud service speak, and the HTTP-origin response it may carry. The
// codec keeps what a plain record codec would lose: members the envelope does
// not know (extensions, in order, with their exact text) and the exact text
// of the payload and of an HTTP-origin body.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"

namespace brindlex::protocol {

// A member of an envelope that is not one of its transport members.
struct EnvelopeExtension {
  std::string Name;
  std::string Value;  // raw JSON
};

struct HTTPOriginRequest {
  std::string transport_id;
  std::string response_route_kind;
};

struct HTTPOriginResponse {
  std::string TransportID;
  std::string ResponseRouteKind;
  int64_t Status = 0;
  std::string Body;  // raw JSON, kept byte for byte

  // Reads the four members into a copy of this response (member names in any
  // letter case), then takes the body's exact source text; stores the copy
  // only when everything succeeded.
  Error UnmarshalJSON(std::string_view text);
};

struct ConnectionRecipients {
  std::vector<std::string> ids;
};

struct RequestAdmissionReply {
  std::string client_connection_id;
  std::string route_proof;
};

struct Envelope {
  std::string ConnectionObservation;  // raw JSON
  std::vector<EnvelopeExtension> Extensions;
  std::optional<protocol::HTTPOriginRequest> HTTPOriginRequest;
  std::optional<protocol::HTTPOriginResponse> HTTPOriginResponse;
  bool TransportFailureReply = false;
  bool AgentFailureReply = false;
  std::string ConsumerConnectionID;
  std::string SourceDeviceID;
  std::optional<ConnectionRecipients> RecipientConnections;
  std::optional<RequestAdmissionReply> AdmissionReply;
  std::string PublicBodyView;
  bool ReadCancellation = false;
  int64_t V = 0;
  std::string ID;
  std::string Type;
  std::string TraceID;
  std::string RequestID;
  int64_t SourceSeq = 0;
  WallTime OccurredAt;
  std::string Payload;  // raw JSON, kept byte for byte

  // MarshalEnvelopeTransport of this envelope.
  Result<std::string> MarshalJSON() const;
  // Reads an envelope: transport members by name in any letter case, a
  // "payload" member (any case) as its exact text, every other member as an
  // extension in the order met. Members the text does not name keep their
  // values; the envelope changes only when the whole text was read.
  Error UnmarshalJSON(std::string_view text);
};

// The JSON names of the envelope's transport members in member order (the
// extension list has none). Names from a text match them in any letter case.
inline constexpr std::array<std::string_view, 19> kTransportFieldNames = {"connection_observation",
                                                                          "http_origin_request",
                                                                          "http_origin_response",
                                                                          "transport_failure_reply",
                                                                          "agent_failure_reply",
                                                                          "consumer_connection_id",
                                                                          "source_device_id",
                                                                          "recipient_connections",
                                                                          "admission_reply",
                                                                          "public_body_view",
                                                                          "read_cancellation",
                                                                          "v",
                                                                          "id",
                                                                          "type",
                                                                          "trace_id",
                                                                          "request_id",
                                                                          "source_seq",
                                                                          "occurred_at",
                                                                          "payload"};

// The envelope's JSON text: the transport members in member order (empty and
// false ones left out as the protocol says), then the payload exactly as
// stored (null when empty), then the HTTP-origin response, then each
// extension exactly as stored. Fails when the payload, the body or an
// extension value is not JSON, or an extension's name is a transport name.
Result<std::string> MarshalEnvelopeTransport(const Envelope& envelope);

// {"transport_id":..,"response_route_kind":..,"status":..,"body":<body>} with
// the body's bytes exactly as given (null when empty).
Result<std::string> marshalHTTPOriginResponseTransport(std::string_view transport_id,
                                                       std::string_view response_route_kind, int64_t status,
                                                       std::string_view body);

}  // namespace brindlex::protocol
