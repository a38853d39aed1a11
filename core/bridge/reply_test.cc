/*
 * Checks that the pieces from ComposeReply join into the exact reply text for each mix of result,
 * failure and raw bytes in one table. Joined allocates size() bytes and lets WriteTo fill them, so
 * the two methods are tested against each other as well as against the wanted text. The pieces
 * view memory of the outcome, which therefore has to outlive them.
 */
#include "core/bridge/reply.h"

#include <gtest/gtest.h>

#include <string>

#include "core/bridge/bridge_errors.h"

namespace brindlex::bridge {
namespace {

std::string Joined(const ReplyPieces& pieces) {
  std::string out(pieces.size(), '\0');
  pieces.WriteTo(out.data());
  return out;
}

// at is the offset in result between two quotes left empty for the encoding. In the chunk case the
// opening quote is character 30, so at is 31, and the 4 bytes become 8 characters there.
Outcome WithBase64(std::string result, std::string bytes, size_t at, Error err = {}) {
  Outcome outcome{std::move(result), std::move(err), false};
  outcome.base64_bytes = std::move(bytes);
  outcome.base64_at = at;
  return outcome;
}

TEST(ComposeReplyTest, PiecesJoinIntoTheReply) {
  Outcome unencodable;
  unencodable.result = "{}";
  unencodable.unencodable = true;
  const struct {
    const char* name;
    Outcome outcome;
    std::string want;
  } cases[] = {
      {"nothing", Outcome{}, "{}"},
      {"result only", Outcome{std::string(R"({"kind":"chunk"})"), {}, false}, R"({"result":{"kind":"chunk"}})"},
      {"failure only", Failed(NewError("boom")),
       R"({"error_code":"desktop_native_failed","error_summary":"Desktop native operation: boom"})"},
      {"result beside a failure", Outcome{std::string("[1]"), ErrHostStopped(), false},
       R"({"result":[1],"error_code":"desktop_host_stopped","error_summary":"Desktop native operation: )" +
           ErrHostStopped().text() + R"("})"},
      {"unencodable", unencodable, std::string(kReplyEncodingFailed)},
      // Raw bytes go in as base64 where the result leaves room for them.
      {"base64 inside the result", WithBase64(R"({"kind":"chunk","data_base64":""})", "hi!?", 31),
       R"({"result":{"kind":"chunk","data_base64":"aGkhPw=="}})"},
      {"base64 beside a failure", WithBase64(R"([""])", std::string(1, '\xff'), 2, NewError("boom")),
       R"({"result":["/w=="],"error_code":"desktop_native_failed","error_summary":"Desktop native operation: boom"})"},
  };
  for (const auto& c : cases) {
    const ReplyPieces pieces = ComposeReply(c.outcome);
    EXPECT_EQ(Joined(pieces), c.want) << c.name;
    EXPECT_EQ(pieces.size(), c.want.size()) << c.name;
    // The result is not copied into the pieces: it is viewed where it is.
    if (c.outcome.result && !c.outcome.unencodable) {
      // Comparing addresses catches a copy that equal text would hide. The unencodable case is
      // left out because the fixed reply replaces its result.
      EXPECT_EQ(pieces.result.data(), c.outcome.result->data()) << c.name;
    }
  }
}

}  // namespace
}  // namespace brindlex::bridge
