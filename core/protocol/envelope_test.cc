/*
 * Pins down the envelope codec through its public calls: exact output text, error wording, and
 * what a read keeps, replaces or clears. Most tests fill an Envelope by hand, run one read or
 * write, and compare strings whole, so a change in member order, spacing or escaping fails them.
 * An Error converts to true on failure, so ASSERT_FALSE around UnmarshalJSON means the read
 * succeeded.
 */
#include "core/protocol/envelope.h"

#include <gtest/gtest.h>

#include <string>

namespace brindlex::protocol {
namespace {

// The input mixes odd spacing, number forms such as 2.50, an escaped letter and names in other
// letter cases. Values must survive byte for byte, while names of transport members come back in
// lower case and the extension moves behind the payload and the response.
TEST(EnvelopeTest, ReadKeepsExtensionAndPayloadBytesAndWritesThemBackInOrder) {
  const std::string text =
      "{\"v\":1,\"id\":\"e1\",\"type\":\"message.dispatch\",\"occurred_at\":\"2024-05-06T07:08:09.5+02:00\","
      "\"x_custom\" : {\"b\": [1, 2.50, \"\\u00e9\"]},"
      "\"PAYLOAD\": { \"a\" :\t1 },"
      "\"http_origin_response\":{\"transport_id\":\"t\",\"response_route_kind\":\"k\",\"status\":200,"
      "\"Body\": {\"z\" : 1.0}}}";
  Envelope e;
  ASSERT_FALSE(e.UnmarshalJSON(text));
  ASSERT_EQ(e.Extensions.size(), 1u);
  EXPECT_EQ(e.Extensions[0].Name, "x_custom");
  EXPECT_EQ(e.Extensions[0].Value, "{\"b\": [1, 2.50, \"\\u00e9\"]}");
  EXPECT_EQ(e.Payload, "{ \"a\" :\t1 }");
  ASSERT_TRUE(e.HTTPOriginResponse);
  EXPECT_EQ(e.HTTPOriginResponse->Body, "{\"z\" : 1.0}");
  // The offset +02:00 is kept as 7200 seconds, which lets the write below print the same local
  // time and not a UTC one.
  EXPECT_EQ(e.OccurredAt.offset_seconds, 7200);

  Result<std::string> out = e.MarshalJSON();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out,
            "{\"v\":1,\"id\":\"e1\",\"type\":\"message.dispatch\",\"occurred_at\":\"2024-05-06T07:08:09.5+02:00\","
            "\"payload\":{ \"a\" :\t1 },"
            "\"http_origin_response\":{\"transport_id\":\"t\",\"response_route_kind\":\"k\",\"status\":200,"
            "\"body\":{\"z\" : 1.0}},"
            "\"x_custom\":{\"b\": [1, 2.50, \"\\u00e9\"]}}");
}

TEST(EnvelopeTest, WritesEveryTransportMemberInMemberOrder) {
  Envelope e;
  // Contains both white space and angle brackets, to show that this raw member is compacted and
  // escaped on the way out.
  e.ConnectionObservation = "{ \"path\" : \"<relay>\" }";
  // Deliberately not in alphabetical order: zeta must still come before alpha in the output.
  e.Extensions = {{"zeta", "1"}, {"alpha", "[true]"}};
  e.HTTPOriginRequest = HTTPOriginRequest{"tr", "direct"};
  e.TransportFailureReply = true;
  e.AgentFailureReply = true;
  e.ConsumerConnectionID = "cc";
  e.SourceDeviceID = "dev";
  e.RecipientConnections = ConnectionRecipients{{"r1", "r2"}};
  // The empty connection id must vanish from the output, leaving route_proof as the record's one
  // member.
  e.AdmissionReply = RequestAdmissionReply{"", "proof"};
  e.PublicBodyView = "view";
  e.ReadCancellation = true;
  e.V = 2;
  e.ID = "a&b";
  e.Type = "t";
  e.TraceID = "trace_x";
  e.RequestID = "req";
  // Negative, to show that zero alone is treated as absent.
  e.SourceSeq = -5;
  // 1700000000 is 2023-11-14T22:13:20Z, and 120000000 nanoseconds print as .12 with the trailing
  // zeros dropped.
  e.OccurredAt = WallTime{.unix_seconds = 1700000000, .nanos = 120000000, .offset_seconds = 0};
  e.Payload = "\"p\"";
  Result<std::string> out = MarshalEnvelopeTransport(e);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out,
            "{\"connection_observation\":{\"path\":\"\\u003crelay\\u003e\"},"
            "\"http_origin_request\":{\"transport_id\":\"tr\",\"response_route_kind\":\"direct\"},"
            "\"transport_failure_reply\":true,\"agent_failure_reply\":true,\"consumer_connection_id\":\"cc\","
            "\"source_device_id\":\"dev\",\"recipient_connections\":{\"ids\":[\"r1\",\"r2\"]},"
            "\"admission_reply\":{\"route_proof\":\"proof\"},\"public_body_view\":\"view\","
            "\"read_cancellation\":true,\"v\":2,\"id\":\"a\\u0026b\",\"type\":\"t\",\"trace_id\":\"trace_x\","
            "\"request_id\":\"req\",\"source_seq\":-5,\"occurred_at\":\"2023-11-14T22:13:20.12Z\","
            "\"payload\":\"p\",\"zeta\":1,\"alpha\":[true]}");

  Envelope back;
  ASSERT_FALSE(back.UnmarshalJSON(*out));
  Result<std::string> again = back.MarshalJSON();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *out);
}

// Also fixes the smallest output: members left at zero or empty disappear, except v, id, type,
// occurred_at and payload. A default WallTime prints as the first day of year 1.
TEST(EnvelopeTest, EmptyPayloadIsWrittenAsNull) {
  Envelope e;
  e.V = 1;
  e.ID = "a";
  e.Type = "t";
  Result<std::string> out = e.MarshalJSON();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "{\"v\":1,\"id\":\"a\",\"type\":\"t\",\"occurred_at\":\"0001-01-01T00:00:00Z\",\"payload\":null}");
}

TEST(EnvelopeTest, WriteFailures) {
  struct Case {
    const char* name;
    Envelope envelope;
    std::string error;  // the whole text, or its beginning when it ends with ": "
  };
  // Builds an envelope inside an initializer: starts from the defaults, applies one change and
  // returns the result, so each case differs in the part it tests.
  auto with = [](auto change) {
    Envelope e;
    change(e);
    return e;
  };
  const Case cases[] = {
      {"extension named like a transport member in other letter case", with([](Envelope& e) {
         e.Extensions = {{"Trace_ID", "\"x\""}};
       }),
       "envelope extension conflicts with a transport field"},
      {"extension named payload in capitals", with([](Envelope& e) {
         e.Extensions = {{"PAYLOAD", "1"}};
       }),
       "envelope extension conflicts with a transport field"},
      {"name conflict is found before a bad value", with([](Envelope& e) {
         // Both the name and the value are wrong here, so the expected text settles which check
         // runs first.
         e.Extensions = {{"ID", "{"}};
       }),
       "envelope extension conflicts with a transport field"},
      {"extension value not JSON", with([](Envelope& e) {
         e.Extensions = {{"x", "{"}};
       }),
       "decode envelope extension transport JSON: "},
      {"payload not JSON", with([](Envelope& e) { e.Payload = "{\"a\":}"; }),
       "decode envelope payload transport JSON: "},
      {"payload with trailing data", with([](Envelope& e) { e.Payload = "1 2"; }),
       "decode envelope payload transport JSON: "},
      {"HTTP origin body not JSON", with([](Envelope& e) {
         // The body is looked at only when the optional response exists, hence the emplace before
         // it is set.
         e.HTTPOriginResponse.emplace();
         e.HTTPOriginResponse->Body = "nul";
       }),
       "decode HTTP origin body transport JSON: "},
  };
  for (const Case& c : cases) {
    Result<std::string> out = MarshalEnvelopeTransport(c.envelope);
    // The streamed *out is evaluated only when the assertion fails, that is, when out does hold
    // text.
    ASSERT_FALSE(out) << c.name << ": " << *out;
    if (c.error.ends_with(": ")) {
      EXPECT_EQ(out.error().text().substr(0, c.error.size()), c.error) << c.name << ": " << out.error().text();
      // The text must go on past the prefix, so the parser's own message has to be there, though
      // its wording is left open.
      EXPECT_GT(out.error().text().size(), c.error.size()) << c.name;
    } else {
      EXPECT_EQ(out.error().text(), c.error) << c.name;
    }
  }
}

// Covers failures at each stage: parsing, the root's kind, a member's type, and a well-formed
// string that is not a valid time because of month 13. Each round starts with a fresh envelope, so
// one case cannot hide another.
TEST(EnvelopeTest, FailedReadLeavesTheEnvelopeUnchanged) {
  const char* texts[] = {
      "{\"v\":1} x",              // trailing data
      "{\"v\":1}{}",              // a second value
      "{\"v\":\"one\",\"x\":1}",  // transport member of the wrong type
      "[1]",                      // not an object
      "{\"v\":1,",                // truncated
      "{\"occurred_at\":\"2024-13-01T00:00:00Z\"}",
  };
  for (const char* text : texts) {
    Envelope e;
    e.ID = "keep";
    e.Extensions = {{"old", "1"}};
    e.Payload = "[]";
    EXPECT_TRUE(e.UnmarshalJSON(text)) << text;
    EXPECT_EQ(e.ID, "keep") << text;
    ASSERT_EQ(e.Extensions.size(), 1u) << text;
    EXPECT_EQ(e.Payload, "[]") << text;
  }
}

TEST(EnvelopeTest, ReadKeepsMembersTheTextDoesNotName) {
  Envelope e;
  e.ID = "keep";
  e.Payload = "[]";
  e.Extensions = {{"old", "1"}};
  e.HTTPOriginRequest = HTTPOriginRequest{"t", "k"};
  // Mixed letter case and a partial nested record in one text: the route kind is replaced while
  // the transport id beside it stays.
  ASSERT_FALSE(e.UnmarshalJSON("{\"V\":3,\"Http_Origin_Request\":{\"response_route_kind\":\"relay\"}}"));
  EXPECT_EQ(e.V, 3);
  EXPECT_EQ(e.ID, "keep");
  EXPECT_EQ(e.Payload, "[]");
  // Extensions are the exception to keeping unnamed members: the old list goes even though the
  // text brings no new ones.
  EXPECT_TRUE(e.Extensions.empty());
  ASSERT_TRUE(e.HTTPOriginRequest);
  EXPECT_EQ(e.HTTPOriginRequest->transport_id, "t");
  EXPECT_EQ(e.HTTPOriginRequest->response_route_kind, "relay");
}

TEST(EnvelopeTest, NullTextClearsOnlyTheExtensions) {
  Envelope e;
  e.ID = "keep";
  e.Extensions = {{"old", "1"}};
  // The spaces around null show that the test is on the parsed value, not on the raw text.
  ASSERT_FALSE(e.UnmarshalJSON(" null "));
  EXPECT_EQ(e.ID, "keep");
  EXPECT_TRUE(e.Extensions.empty());
}

TEST(EnvelopeTest, LaterPayloadMemberWinsAndNullPayloadIsKeptAsText) {
  Envelope e;
  ASSERT_FALSE(e.UnmarshalJSON("{\"payload\":1,\"Payload\":[2]}"));
  EXPECT_EQ(e.Payload, "[2]");
  // The second read goes into the same envelope, so null must replace [2]. It is stored as text,
  // unlike null for an optional member, which resets it.
  ASSERT_FALSE(e.UnmarshalJSON("{\"payload\":null}"));
  EXPECT_EQ(e.Payload, "null");
}

TEST(EnvelopeTest, NullClearsAnOptionalMember) {
  Envelope e;
  e.AdmissionReply = RequestAdmissionReply{"c", "p"};
  // The null id is there to show that null is accepted for a plain string member as well.
  ASSERT_FALSE(e.UnmarshalJSON("{\"admission_reply\":null,\"id\":null}"));
  EXPECT_FALSE(e.AdmissionReply);
}

TEST(HTTPOriginResponseTest, EmptyBodyIsWrittenAsNull) {
  Result<std::string> out = marshalHTTPOriginResponseTransport("t", "k", 204, "");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "{\"transport_id\":\"t\",\"response_route_kind\":\"k\",\"status\":204,\"body\":null}");
}

TEST(HTTPOriginResponseTest, ReadKeepsBodyTextAndUnnamedMembers) {
  HTTPOriginResponse r;
  r.TransportID = "keep";
  // Names the body twice in different letter case; the later one wins, with its two inner spaces
  // intact.
  ASSERT_FALSE(r.UnmarshalJSON("{\"STATUS\":201,\"body\":1,\"BODY\":[1,  2]}"));
  EXPECT_EQ(r.TransportID, "keep");
  EXPECT_EQ(r.Status, 201);
  EXPECT_EQ(r.Body, "[1,  2]");

  // The wrong status type must stop the whole read, so the body 3 named in the same text is not
  // taken either.
  EXPECT_TRUE(r.UnmarshalJSON("{\"status\":\"x\",\"body\":3}"));
  EXPECT_EQ(r.Status, 201);
  EXPECT_EQ(r.Body, "[1,  2]");
}

}  // namespace
}  // namespace brindlex::protocol
