/*
 * Checks the error values through their public functions: the texts that wraps and joins build,
 * the searches by identity and by type, errno failures with their kinds, and Result. The tests
 * nest Wrap, Join and WithCause around small leaves, then ask Is, As or text() about the outermost
 * value. Apart from the kind sentinels they share no state.
 */
#include "core/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace brindlex {
namespace {

// A typed leaf that overrides only Text and so keeps the base Causes and Matches.
class StatusError : public ErrorNode {
 public:
  explicit StatusError(int status) : status_(status) {}
  std::string Text() const override { return "status " + std::to_string(status_); }
  int status() const { return status_; }

 private:
  int status_;
};

TEST(ErrorTest, TextsOfWrapAndJoin) {
  Error leaf = NewError("connection reset");
  // The empty member in the middle must vanish without leaving a blank line: three members, two
  // lines of text.
  Error joined = Join({Wrap("close peer", leaf), Error(), NewError("flush log")});
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"success", Error(), ""},
      {"leaf", leaf, "connection reset"},
      {"wrap", Wrap("send", leaf), "send: connection reset"},
      {"wrap twice", Wrap("outer", Wrap("inner", leaf)), "outer: inner: connection reset"},
      {"wrap of success is success", Wrap("ctx", Error()), ""},
      {"join drops empty members", joined, "close peer: connection reset\nflush log"},
      {"join of nothing", Join({}), ""},
      {"join of successes", Join({Error(), Error()}), ""},
      {"wrap of a join", Wrap("shutdown", joined), "shutdown: close peer: connection reset\nflush log"},
      {"with cause keeps the whole text", WithCause("wait for 1 workers: x", leaf), "wait for 1 workers: x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.text(), c.want) << c.name;
    // This ties truth to text, which works because no row expects a failure whose text is empty.
    EXPECT_EQ(static_cast<bool>(c.err), !c.want.empty()) << c.name;
  }
}

TEST(ErrorTest, IsFindsSentinelsByIdentityThroughWrapsAndJoins) {
  Error stopped = NewError("host stopped");
  Error same_text = NewError("host stopped");
  // The target is under the second member, so the search must carry on after "a" fails to match.
  Error chain = Wrap("outer", Join({NewError("a"), Wrap("inner", stopped)}));
  EXPECT_TRUE(Is(chain, stopped));
  EXPECT_FALSE(Is(chain, same_text)) << "identity, not text";
  EXPECT_TRUE(Is(WithCause("text", stopped), stopped));
  EXPECT_FALSE(Is(Error(), stopped));
  // Two successes are equal because both hold a null node.
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(chain, ErrTimeout()));
}

TEST(ErrorTest, AsFindsTypedPayloadThroughAJoin) {
  Error typed = MakeError<StatusError>(-25300);
  Error chain = Wrap("capture", Join({NewError("first"), Wrap("keychain", typed)}));
  const StatusError* found = As<StatusError>(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status(), -25300);
  EXPECT_EQ(As<StatusError>(Wrap("x", NewError("y"))), nullptr);
  EXPECT_EQ(As<StatusError>(Error()), nullptr);
}

TEST(ErrorTest, ErrnoErrorTextAndKinds) {
  Error denied = ErrnoFailure("open", EACCES, "/tmp/x");
  EXPECT_EQ(denied.text(), "open /tmp/x: Permission denied");
  // On Linux EWOULDBLOCK has the same value as EAGAIN, whose text this is.
  EXPECT_EQ(ErrnoFailure("flock", EWOULDBLOCK).text(), "flock: Resource temporarily unavailable");
  EXPECT_TRUE(Is(Wrap("save", denied), ErrPermission()));
  EXPECT_TRUE(Is(ErrnoFailure("stat", ENOENT), ErrNotExist()));
  EXPECT_TRUE(Is(ErrnoFailure("link", EEXIST), ErrExist()));
  EXPECT_TRUE(Is(ErrnoFailure("connect", ETIMEDOUT), ErrTimeout()));
  EXPECT_FALSE(Is(ErrnoFailure("read", EIO), ErrPermission()));
  // The wrap is a temporary that dies with this statement; e stays valid because denied still owns
  // the same node.
  const ErrnoError* e = As<ErrnoError>(Wrap("save", denied));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->errno_value(), EACCES);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2 != 0) return Fail(NewError("odd"));
    return v / 2;
  };
  EXPECT_EQ(*half(4), 2);
  // Stops the test before error() is called, which is undefined on a result that holds a value.
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().text(), "odd");
}

}  // namespace
}  // namespace brindlex
