/*
 * Checks body encoding at two levels: EncodeBody for the choice by kind and the resulting
 * Content-Type, and EncodeForm with a fixed boundary, so that the multipart text can be compared
 * byte for byte. Small builders fill the input structs. The random boundary is checked only for
 * its length and for differing between two calls.
 */
#include "core/http/internal/body.h"

#include <gtest/gtest.h>

namespace brindlex::http::internal {
namespace {

HTTPBody Body(std::string kind, std::string text = "", std::string data_base64 = "", std::string content_type = "") {
  HTTPBody body;
  body.kind = std::move(kind);
  body.text = std::move(text);
  body.data_base64 = std::move(data_base64);
  body.content_type = std::move(content_type);
  return body;
}

// Setting value, even to an empty string, is what makes the part a plain field.
FormPart Field(std::string name, std::string value) {
  FormPart part;
  part.name = std::move(name);
  part.value = std::move(value);
  return part;
}

// value stays unset, which is how EncodeForm recognises a file part.
FormPart File(std::string name, std::string filename, std::string content_type, std::string data_base64) {
  FormPart part;
  part.name = std::move(name);
  part.filename = std::move(filename);
  part.content_type = std::move(content_type);
  part.data_base64 = std::move(data_base64);
  return part;
}

TEST(EncodeBodyTest, Kinds) {
  struct Case {
    std::string name;
    HTTPBody body;
    std::string bytes;
    std::string content_type;
    std::string error;
  };
  // "AAH/" decodes to the bytes 00 01 ff. The expected string is given its length of 3, since it
  // would otherwise end at the leading zero byte. An empty error column marks a case that must
  // succeed.
  const Case cases[] = {
      {"none ignores everything else", Body("none", "x", "", "text/plain"), "", "", ""},
      {"text with its type", Body("text", "héllo", "", "text/plain"), "héllo", "text/plain",
       ""},
      {"text without a type", Body("text", "x"), "x", "", ""},
      {"bytes decoded", Body("bytes", "", "AAH/", "a/b"), std::string("\0\1\xff", 3),
       "a/b", ""},
      {"bytes with bad base64", Body("bytes", "", "AA="), "", "", "illegal base64 data at input byte "},
      {"kind is case-sensitive", Body("Text", "x"), "", "", "native request body kind is unsupported"},
      {"empty kind", Body(""), "", "", "native request body kind is unsupported"},
  };
  for (const Case& c : cases) {
    Result<EncodedBody> got = EncodeBody(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      // Only the start is compared, because the base64 error goes on with the position of the bad
      // input.
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << c.name << ": " << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->bytes, c.bytes) << c.name;
    EXPECT_EQ(got->content_type, c.content_type) << c.name;
  }
}

TEST(EncodeFormTest, WritesFieldsAndFilesInOrder) {
  // The field's value keeps its quotes and backslash as they are, while the same characters in a
  // name or file name are escaped. "aGk=" decodes to "hi", and the last part shows that an empty
  // file still gets its filename and Content-Type lines.
  const std::vector<FormPart> parts = {
      Field("title", "a \"quoted\" \\ value"),
      File("up\"load", "C:\\dir\\\"x\".txt", "text/plain", "aGk="),
      File("empty", "", "", ""),
  };
  Result<EncodedBody> got = EncodeForm(parts, "BOUNDARY");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->content_type, "multipart/form-data; boundary=BOUNDARY");
  EXPECT_EQ(got->bytes,
            "--BOUNDARY\r\n"
            "Content-Disposition: form-data; name=\"title\"\r\n"
            "\r\n"
            "a \"quoted\" \\ value\r\n"
            "--BOUNDARY\r\n"
            "Content-Disposition: form-data; name=\"up\\\"load\"; filename=\"C:\\\\dir\\\\\\\"x\\\".txt\"\r\n"
            "Content-Type: text/plain\r\n"
            "\r\n"
            "hi\r\n"
            "--BOUNDARY\r\n"
            "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n"
            "Content-Type: \r\n"
            "\r\n"
            "\r\n"
            "--BOUNDARY--\r\n");
}

// Each case has a single part with one bad member, so the expected error can come from nowhere
// else. The bad base64 shows the prefix that is put before the decoder's own message.
TEST(EncodeFormTest, RefusesWhatWouldBreakAPartHeader) {
  const std::string kLineBreak = "create native Cloud request: form part header contains a line break";
  struct Case {
    std::string name;
    FormPart part;
    std::string error;
  };
  const Case cases[] = {
      {"field name with CR LF", Field("a\r\nX-Evil: 1", "v"), kLineBreak},
      {"file name with LF", File("f", "a\nb", "", ""), kLineBreak},
      {"file content type with CR", File("f", "", "text/plain\r", ""), kLineBreak},
      {"bad file content", File("f", "", "", "!!!!"), "decode native form bytes: illegal base64 data"},
  };
  for (const Case& c : cases) {
    Result<EncodedBody> got = EncodeForm({c.part}, "B");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().text().starts_with(c.error)) << c.name << ": " << got.error().text();
  }
  // A field's value is content, not header: line breaks in it are fine.
  EXPECT_TRUE(EncodeForm({Field("f", "line\r\nline")}, "B").has_value());
}

// Two forms without parts differ in nothing but the boundary, so comparing their Content-Type
// compares the boundaries.
TEST(EncodeFormTest, FreshBoundaryEachTime) {
  Result<EncodedBody> a = EncodeBody(Body("form"));
  Result<EncodedBody> b = EncodeBody(Body("form"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->content_type, b->content_type);
  // The 60 is the boundary's length: 30 random bytes at two hexadecimal digits each.
  EXPECT_EQ(a->content_type.size(), std::string("multipart/form-data; boundary=").size() + 60);
}

}  // namespace
}  // namespace brindlex::http::internal
