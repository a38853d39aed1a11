/*
 * Checks that an error keeps its kind, text and errno however it is wrapped or joined. The first
 * test runs a table of errors, each with the kinds Is must find and the kinds it must not; the
 * second finds an errno below nested wraps and turns it into its symbolic name.
 */
#include "core/net/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace brindlex::net {
namespace {

TEST(NetErrorsTest, KindsSurviveWrapsAndJoins) {
  struct Case {
    const char* name;
    Error err;
    std::vector<const Error*> is;
    // Kinds that must not match, so an error that answered to every kind would fail the test too.
    std::vector<const Error*> is_not;
  };
  const Error dns_nx = MakeError<DNSError>("nope.test", "192.0.2.53:53", true, NewError("no such host"));
  // With not_found false the timeout cause still shows through, but ErrNoSuchHost() must not
  // match.
  const Error dns_other = MakeError<DNSError>("x.test", "", false, ErrTimeout());
  const Error cert = MakeError<CertificateError>("certificate has expired", 10);
  const Error turn = MakeError<TURNErrorResponse>("Allocate error response (error 401: Unauthorized)", 401, "Unauthorized");
  const Error op = OpFailure("read", "udp4", "127.0.0.1:1", ErrClosedConn());
  const Case cases[] = {
      {"deadline is a timeout", Wrap("read", ErrDeadline()), {&ErrDeadline(), &ErrTimeout()}, {&ErrClosedConn()}},
      {"closed conn is closed", op, {&ErrClosedConn(), &ErrClosed(), &ErrNetwork()}, {&ErrDNS()}},
      {"nxdomain in a join", Join({NewError("other"), Wrap("resolve", dns_nx)}), {&ErrDNS(), &ErrNoSuchHost()}, {&ErrNetwork()}},
      {"dns timeout is not no-such-host", dns_other, {&ErrDNS(), &ErrTimeout()}, {&ErrNoSuchHost()}},
      {"certificate", Wrap("authenticate original TURN TLS service", cert), {&ErrCertificate()}, {&ErrNetwork(), &ErrTURN()}},
      {"turn", turn, {&ErrTURN()}, {&ErrCertificate()}},
      {"permission from errno", OpFailure("bind", "udp", "", ErrnoFailure("bind", EACCES)), {&ErrPermission(), &ErrNetwork()}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Error* k : c.is) EXPECT_TRUE(Is(c.err, *k)) << k->text();
    for (const Error* k : c.is_not) EXPECT_FALSE(Is(c.err, *k)) << k->text();
  }
  EXPECT_EQ(dns_nx.text(), "lookup nope.test on 192.0.2.53:53: no such host");
  EXPECT_EQ(op.text(), "read udp4 127.0.0.1:1: use of closed network connection");
  // As finds the typed error below the wrap, which is how a caller reaches the response code.
  EXPECT_EQ(As<TURNErrorResponse>(Wrap("x", turn))->code(), 401);
}

TEST(NetErrorsTest, ErrnoByName) {
  const Error err = Wrap("bind to interface", OpFailure("dial", "tcp", "", ErrnoFailure("setsockopt", ENODEV)));
  EXPECT_TRUE(IsErrno(err, ENODEV));
  EXPECT_FALSE(IsErrno(err, ENXIO));
  // ErrnoOf has to look through both the wrap and the OpError to reach the ENODEV of setsockopt.
  EXPECT_EQ(ErrnoName(*ErrnoOf(err)), "ENODEV");
  EXPECT_EQ(ErrnoName(ENXIO), "ENXIO");
  EXPECT_EQ(ErrnoName(EADDRNOTAVAIL), "EADDRNOTAVAIL");
  EXPECT_FALSE(ErrnoOf(NewError("plain")).has_value());
}

}  // namespace
}  // namespace brindlex::net
