/*
 * Turns an Envelope into JSON text and back, keeping payload, body and extension text byte for
 * byte. Writing goes through MarshalEnvelopeTransport, which checks raw JSON with ValidateRaw
 * before handing it to a json::Writer; the first failure ends the write and no text is returned.
 * Reading parses the whole text first, then looks up the name of each root member with
 * TransportIndex: a match goes into a copy of the envelope, any other name becomes an extension.
 * The copy replaces the envelope as the last step, so a failed read changes nothing.
 */
#include "core/protocol/envelope.h"

#include <chrono>

#include "core/base/json.h"

namespace brindlex::protocol {

namespace {

constexpr json::WriteOptions kWriteOptions{.escape_html = true};
// Nested records match their member names in any letter case, as TransportIndex does for the
// envelope's own members.
constexpr json::ObjectReader::Options kReadOptions{.fold_case = true};

// Each value is a position in kTransportFieldNames: TransportIndex returns an array index, and
// DecodeTransportMember switches on it as one of these. kV is 11 and the name at index 11 is "v".
// Adding or moving an entry in one list without the other sends members to the wrong case.
enum TransportField {
  kConnectionObservation,
  kHTTPOriginRequest,
  kHTTPOriginResponse,
  kTransportFailureReply,
  kAgentFailureReply,
  kConsumerConnectionID,
  kSourceDeviceID,
  kRecipientConnections,
  kAdmissionReply,
  kPublicBodyView,
  kReadCancellation,
  kV,
  kID,
  kType,
  kTraceID,
  kRequestID,
  kSourceSeq,
  kOccurredAt,
  kPayload,
};

// Compares byte by byte, folding A to Z alone, so the result does not depend on the locale; bytes
// outside that range must match exactly. The size test comes first because the loop indexes b by
// the length of a.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The transport member a name from a text stands for, or -1.
int TransportIndex(std::string_view name) {
  for (size_t i = 0; i < kTransportFieldNames.size(); ++i) {
    // The match must cover the whole name: PAYLOAD gives 18, while payload2 gives -1 and so counts
    // as an extension.
    if (EqualFold(name, kTransportFieldNames[i])) return static_cast<int>(i);
  }
  return -1;
}

// JSON text without insignificant white space, with <, >, &, U+2028 and
// U+2029 inside strings escaped, as the protocol's writers emit embedded
// JSON. text must already be valid JSON.
std::string Compact(std::string_view text) {
  std::string out;
  // A first guess at the size: dropped white space shortens the text, but each escape turns one or
  // three bytes into six, so out may still grow.
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    // A backslash and the character after it are copied as a pair, so an escaped quote does not
    // end the string. Valid JSON has a character after each backslash, which keeps ++i in range.
    // Escapes already present pass through, so compacting the result again changes nothing.
    if (c == '\\') {
      out += c;
      out += text[++i];
    } else if (c == '"') {
      in_string = false;
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. Other characters that begin
      // with E2 fall through and are copied byte by byte.
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Skips the two trailing bytes; the loop's own increment passes the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Checks that raw is one JSON value; the failure reads "<context>: <parser's message>".
Error ValidateRaw(std::string_view raw, std::string_view context) {
  Result<json::Document> doc = json::Document::Parse(raw);
  if (doc) return {};
  return WithCause(std::string(context) + ": " + doc.error().text(), doc.error());
}

Result<std::string> FormatOccurredAt(const WallTime& t) {
  using namespace std::chrono;
  // The year is judged in local time, as it will be printed: 9999-12-31T23:30:00Z with an offset
  // of 3600 falls in year 10000 and fails.
  const int64_t local_seconds = t.unix_seconds + t.offset_seconds;
  // Division rounds toward zero, so negative seconds are shifted first to round down. For -1 this
  // gives (-1 - 86399) / 86400 = -1, the day before the epoch, where plain division would give day
  // 0.
  const int64_t days = local_seconds >= 0 ? local_seconds / 86400 : (local_seconds - 86399) / 86400;
  const int year = static_cast<int>(year_month_day(sys_days(std::chrono::days(days))).year());
  if (year < 0 || year > 9999) {
    return Fail(NewError(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]"));
  }
  return FormatRFC3339Nano(t);
}

Error DecodeHTTPOriginResponse(const json::Value& v, HTTPOriginResponse& out) {
  // Starts from the values already held, so members missing from v survive, and out stays
  // untouched when Finish fails.
  HTTPOriginResponse copy = out;
  json::ObjectReader r(v, "http_origin_response", kReadOptions);
  r.Field("transport_id", copy.TransportID)
      .Field("response_route_kind", copy.ResponseRouteKind)
      .Field("status", copy.Status);
  if (Error err = r.Finish()) return err;
  // The body keeps the exact text of the last member that names it, in
  // whatever letter case.
  if (v.kind() == json::Kind::kObject) {
    // The body is not registered with the reader, because its source text is wanted and not a
    // decoded value. The kind test guards members(), which needs an object.
    for (const json::Member& member : v.members()) {
      if (EqualFold(member.name, "body")) copy.Body.assign(member.value.raw());
    }
  }
  out = std::move(copy);
  return {};
}

// Decodes one transport member into env, with the rules of the protocol's
// other readers: null leaves a member as it was, except that it clears an
// optional one; an optional record that is already there is read into, so
// members the text does not name keep their values.
Error DecodeTransportMember(int field, const json::Value& v, Envelope& env) {
  switch (field) {
    case kConnectionObservation:
      // Taken as text whatever its kind, so a null is stored as the four characters null and does
      // not empty the member.
      env.ConnectionObservation.assign(v.raw());
      return {};
    case kHTTPOriginRequest: {
      if (v.is_null()) {
        env.HTTPOriginRequest.reset();
        return {};
      }
      // Works on a local copy so a failed Finish leaves env's record alone. With t and k stored, a
      // text naming just response_route_kind as relay yields t and relay. A record repeated in one
      // text merges in the same way, as env then holds the first.
      HTTPOriginRequest request = env.HTTPOriginRequest.value_or(HTTPOriginRequest{});
      json::ObjectReader r(v, "envelope.http_origin_request", kReadOptions);
      r.Field("transport_id", request.transport_id).Field("response_route_kind", request.response_route_kind);
      if (Error err = r.Finish()) return err;
      env.HTTPOriginRequest = std::move(request);
      return {};
    }
    case kHTTPOriginResponse: {
      if (v.is_null()) {
        env.HTTPOriginResponse.reset();
        return {};
      }
      HTTPOriginResponse response = env.HTTPOriginResponse.value_or(HTTPOriginResponse{});
      if (Error err = DecodeHTTPOriginResponse(v, response)) return err;
      env.HTTPOriginResponse = std::move(response);
      return {};
    }
    case kTransportFailureReply:
      return json::Decode(v, env.TransportFailureReply, "envelope.transport_failure_reply");
    case kAgentFailureReply:
      return json::Decode(v, env.AgentFailureReply, "envelope.agent_failure_reply");
    case kConsumerConnectionID:
      return json::Decode(v, env.ConsumerConnectionID, "envelope.consumer_connection_id");
    case kSourceDeviceID:
      return json::Decode(v, env.SourceDeviceID, "envelope.source_device_id");
    case kRecipientConnections: {
      if (v.is_null()) {
        env.RecipientConnections.reset();
        return {};
      }
      ConnectionRecipients recipients = env.RecipientConnections.value_or(ConnectionRecipients{});
      json::ObjectReader r(v, "envelope.recipient_connections", kReadOptions);
      r.Field("ids", recipients.ids);
      if (Error err = r.Finish()) return err;
      env.RecipientConnections = std::move(recipients);
      return {};
    }
    case kAdmissionReply: {
      if (v.is_null()) {
        env.AdmissionReply.reset();
        return {};
      }
      RequestAdmissionReply reply = env.AdmissionReply.value_or(RequestAdmissionReply{});
      json::ObjectReader r(v, "envelope.admission_reply", kReadOptions);
      r.Field("client_connection_id", reply.client_connection_id).Field("route_proof", reply.route_proof);
      if (Error err = r.Finish()) return err;
      env.AdmissionReply = std::move(reply);
      return {};
    }
    case kPublicBodyView:
      return json::Decode(v, env.PublicBodyView, "envelope.public_body_view");
    case kReadCancellation:
      return json::Decode(v, env.ReadCancellation, "envelope.read_cancellation");
    case kV:
      return json::Decode(v, env.V, "envelope.v");
    case kID:
      return json::Decode(v, env.ID, "envelope.id");
    case kType:
      return json::Decode(v, env.Type, "envelope.type");
    case kTraceID:
      return json::Decode(v, env.TraceID, "envelope.trace_id");
    case kRequestID:
      return json::Decode(v, env.RequestID, "envelope.request_id");
    case kSourceSeq:
      return json::Decode(v, env.SourceSeq, "envelope.source_seq");
    case kOccurredAt: {
      // Must come before the kind test, which would report null as a wrong type; the time keeps
      // its earlier value.
      if (v.is_null()) return {};
      if (v.kind() != json::Kind::kString) {
        return NewError("json: cannot decode " + std::string(json::KindName(v.kind())) +
                        " into envelope.occurred_at of type time.Time");
      }
      Result<WallTime> time = ParseRFC3339(v.string_value());
      if (!time) return time.error();
      env.OccurredAt = *time;
      return {};
    }
    // kPayload would end here with no effect: UnmarshalJSON handles the payload itself and does
    // not pass it on.
    default:
      return {};
  }
}

}  // namespace

Result<std::string> marshalHTTPOriginResponseTransport(std::string_view transport_id,
                                                       std::string_view response_route_kind, int64_t status,
                                                       std::string_view body) {
  // An empty body stands for null and skips validation, as empty text is not JSON. Any other body
  // is parsed first, since it is inserted as plain text and a broken one would spoil the object
  // around it.
  if (body.empty()) {
    body = "null";
  } else if (Error err = ValidateRaw(body, "decode HTTP origin body transport JSON")) {
    return Fail(err);
  }
  json::Writer w(kWriteOptions);
  w.BeginObject()
      .Key("transport_id")
      .String(transport_id)
      .Key("response_route_kind")
      .String(response_route_kind)
      .Key("status")
      .Int(status)
      .Key("body")
      .Raw(body)
      .EndObject();
  return w.Take();
}

Result<std::string> MarshalEnvelopeTransport(const Envelope& e) {
  // Checked before anything is written, so a bad payload is the error reported even when other
  // members are bad too.
  if (!e.Payload.empty()) {
    if (Error err = ValidateRaw(e.Payload, "decode envelope payload transport JSON")) return Fail(err);
  }
  json::Writer w(kWriteOptions);
  w.BeginObject();
  if (!e.ConnectionObservation.empty()) {
    // Has to precede Compact, which relies on valid JSON. Unlike the payload, this member is
    // rewritten in compact form.
    if (Error err = ValidateRaw(e.ConnectionObservation, "json: error calling MarshalJSON for type json.RawMessage")) {
      return Fail(err);
    }
    w.Key("connection_observation").Raw(Compact(e.ConnectionObservation));
  }
  if (e.HTTPOriginRequest) {
    w.Key("http_origin_request")
        .BeginObject()
        .Key("transport_id")
        .String(e.HTTPOriginRequest->transport_id)
        .Key("response_route_kind")
        .String(e.HTTPOriginRequest->response_route_kind)
        .EndObject();
  }
  if (e.TransportFailureReply) w.Key("transport_failure_reply").Bool(true);
  if (e.AgentFailureReply) w.Key("agent_failure_reply").Bool(true);
  if (!e.ConsumerConnectionID.empty()) w.Key("consumer_connection_id").String(e.ConsumerConnectionID);
  if (!e.SourceDeviceID.empty()) w.Key("source_device_id").String(e.SourceDeviceID);
  // Presence decides, not content: a record with no ids is still written, as {"ids":[]}.
  if (e.RecipientConnections) {
    w.Key("recipient_connections").BeginObject().Key("ids").BeginArray();
    for (const std::string& id : e.RecipientConnections->ids) w.String(id);
    w.EndArray().EndObject();
  }
  if (e.AdmissionReply) {
    w.Key("admission_reply").BeginObject();
    // Empty strings inside the record are left out, so a reply with just a proof has one member
    // and a reply with neither is written as {}.
    if (!e.AdmissionReply->client_connection_id.empty()) {
      w.Key("client_connection_id").String(e.AdmissionReply->client_connection_id);
    }
    if (!e.AdmissionReply->route_proof.empty()) w.Key("route_proof").String(e.AdmissionReply->route_proof);
    w.EndObject();
  }
  if (!e.PublicBodyView.empty()) w.Key("public_body_view").String(e.PublicBodyView);
  if (e.ReadCancellation) w.Key("read_cancellation").Bool(true);
  // These three go out even when zero or empty, unlike the optional members around them.
  w.Key("v").Int(e.V).Key("id").String(e.ID).Key("type").String(e.Type);
  if (!e.TraceID.empty()) w.Key("trace_id").String(e.TraceID);
  if (!e.RequestID.empty()) w.Key("request_id").String(e.RequestID);
  // Zero means absent; a negative number such as -5 is written.
  if (e.SourceSeq != 0) w.Key("source_seq").Int(e.SourceSeq);
  Result<std::string> occurred_at = FormatOccurredAt(e.OccurredAt);
  if (!occurred_at) return Fail(occurred_at.error());
  w.Key("occurred_at").String(*occurred_at);
  // The payload goes out exactly as stored, after every other transport member.
  w.Key("payload").Raw(e.Payload.empty() ? std::string_view("null") : std::string_view(e.Payload));

  // Third in the enum but written after the payload, so output order differs from enum order here.
  // Raw keeps the body bytes inside the finished object as they are.
  if (e.HTTPOriginResponse) {
    Result<std::string> response =
        marshalHTTPOriginResponseTransport(e.HTTPOriginResponse->TransportID, e.HTTPOriginResponse->ResponseRouteKind,
                                           e.HTTPOriginResponse->Status, e.HTTPOriginResponse->Body);
    if (!response) return Fail(response.error());
    w.Key("http_origin_response").Raw(*response);
  }
  for (const EnvelopeExtension& extension : e.Extensions) {
    // Tested before the value, so an extension named ID with a broken value reports the name. Such
    // a name, in any letter case, would be read back as the transport member. Names repeated among
    // the extensions are not checked, and each is written.
    if (TransportIndex(extension.Name) >= 0) {
      return Fail(NewError("envelope extension conflicts with a transport field"));
    }
    if (Error err = ValidateRaw(extension.Value, "decode envelope extension transport JSON")) return Fail(err);
    w.Key(extension.Name).Raw(extension.Value);
  }
  w.EndObject();
  // Collects any error the writer itself recorded during the calls above, before its text is
  // taken.
  if (Error err = w.error()) return Fail(err);
  return w.Take();
}

Result<std::string> Envelope::MarshalJSON() const { return MarshalEnvelopeTransport(*this); }

Error Envelope::UnmarshalJSON(std::string_view text) {
  Result<json::Document> doc = json::Document::Parse(text);
  if (!doc) return doc.error();
  const json::Value& root = doc->root();
  // A null text succeeds and touches nothing but the extensions.
  if (root.is_null()) {
    Extensions.clear();
    return {};
  }
  // The reader is used here for its type-mismatch error, in the same wording as for nested
  // records.
  if (root.kind() != json::Kind::kObject) return json::ObjectReader(root, "envelope").Finish();

  Envelope copy = *this;
  std::vector<EnvelopeExtension> extensions;
  // Holds a view of the latest payload text, so repeated members cost no copies and the last one
  // wins. The view is used while doc is still alive.
  std::optional<std::string_view> payload;
  for (const json::Member& member : root.members()) {
    const int field = TransportIndex(member.name);
    if (field == kPayload) {
      payload = member.value.raw();
    } else if (field >= 0) {
      if (Error err = DecodeTransportMember(field, member.value, copy)) return err;
    } else {
      extensions.push_back({member.name, std::string(member.value.raw())});
    }
  }
  // Extensions are replaced as a whole, not merged: a text without any leaves the list empty,
  // while an absent payload keeps the old one.
  copy.Extensions = std::move(extensions);
  if (payload) copy.Payload.assign(*payload);
  *this = std::move(copy);
  return {};
}

Error HTTPOriginResponse::UnmarshalJSON(std::string_view text) {
  Result<json::Document> doc = json::Document::Parse(text);
  if (!doc) return doc.error();
  return DecodeHTTPOriginResponse(doc->root(), *this);
}

}  // namespace brindlex::protocol
