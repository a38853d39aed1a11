/*
 * Checks how a failure carrying private texts behaves as an error and how ErrorSummary renders it.
 * Failures are built with Wrap, Join and NewPrivateValueError and compared with the full expected
 * summary, which fixes both the hidden parts and the text left readable.
 */
#include "core/redaction/core_summary.h"

#include <gtest/gtest.h>

#include "core/redaction/private_value.h"

namespace brindlex::desktopclient {
namespace {

TEST(PrivateValueErrorTest, ReadsAndUnwrapsAsItsCause) {
  const Error cause = ErrTimeout();
  // The private failure sits under a Wrap, so the checks below have to reach through it.
  const Error err = Wrap("dial", NewPrivateValueError(cause, "alice", {"pw"}, true));
  // The private layer adds nothing to the text: only the dial prefix and the cause appear.
  EXPECT_EQ(err.text(), "dial: deadline exceeded");
  EXPECT_TRUE(Is(err, ErrTimeout()));
  const auto* found = As<privateValueError>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->value(), "alice");
  // The main value is kept apart and does not appear among values().
  EXPECT_EQ(found->values(), std::vector<std::string>{"pw"});
  EXPECT_TRUE(found->network());
  // Wrapping a success gives a success, not a failure without a cause.
  EXPECT_TRUE(NewPrivateValueError(Error(), "alice").ok());
}

TEST(CoreErrorSummaryTest, HidesPrivateValuesAndAddressesWhenAsked) {
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"no failure", Error(), ""},
      {"context in front", NewError("log.level must be debug, info, warn or error"),
       "Desktop native operation: log.level must be debug, info, warn or error"},
      {"context only once", NewError("Desktop native operation: x"), "Desktop native operation: x"},
      {"empty text gives the context", NewError(""), "Desktop native operation"},
      {"private value hidden, addresses kept without the flag",
       Wrap("load", NewPrivateValueError(NewError("dial 10.1.2.3:443 as alice"), "alice")),
       "Desktop native operation: load: dial 10.1.2.3:443 as [redacted]"},
      {"private values and addresses hidden with the flag",
       NewPrivateValueError(NewError("ice ufrag=Xq9 from 10.1.2.3:5000 via fe80::1%eth0"), "", {"Xq9"}, true),
       "Desktop native operation: ice ufrag=[redacted] from [network-address] via [network-address]"},
      {"values before value without the flag", NewPrivateValueError(NewError("abcdef"), "abc", {"abcdef"}),
       "Desktop native operation: [redacted]"},
      {"values before value with the flag", NewPrivateValueError(NewError("abcdef"), "abc", {"abcdef"}, true),
       "Desktop native operation: [redacted]"},
      {"general rules still apply with the flag",
       NewPrivateValueError(NewError("turn password: hunter at [::1]:3478"), "", {}, true),
       "Desktop native operation: turn password: [redacted] at [network-address]"},
      {"private error deep in a join",
       Wrap("shutdown", Join({NewError("first"), Wrap("peer 3", NewPrivateValueError(NewError("ufrag Q7"), "Q7"))})),
       "Desktop native operation: shutdown: first peer 3: ufrag [redacted]"},
      {"every private error of a join is hidden, addresses too when one asks",
       Join({NewPrivateValueError(NewError("ufrag AAA at 192.0.2.1"), "AAA"),
             NewPrivateValueError(NewError("ufrag BBB"), "BBB", {}, true)}),
       "Desktop native operation: ufrag [redacted] at [network-address] ufrag [redacted]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorSummary(c.err), c.want) << c.name;
  }
}

}  // namespace
}  // namespace brindlex::desktopclient
