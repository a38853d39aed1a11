#include "core/bridge/reply.h"

#include <gtest/gtest.h>

#include <string>

#include "core/bridge/bridge_errors.h"

namespace brindlex::bridge {
namespace {

std::string Joined(const ReplyPieces& pieces) {
  return pieces.before + std::string(pieces.result) + pieces.after;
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
  };
  for (const auto& c : cases) {
    const ReplyPieces pieces = ComposeReply(c.outcome);
    EXPECT_EQ(Joined(pieces), c.want) << c.name;
    EXPECT_EQ(pieces.size(), c.want.size()) << c.name;
    // The result is not copied into the pieces: it is viewed where it is.
    if (c.outcome.result && !c.outcome.unencodable) {
      EXPECT_EQ(pieces.result.data(), c.outcome.result->data()) << c.name;
    }
  }
}

}  // namespace
}  // namespace brindlex::bridge
