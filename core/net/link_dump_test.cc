/*
 * Feeds hand-built netlink replies to AppendLinkDump and checks the links it appends and the
 * result it returns. A small builder chains messages into one byte buffer, adding the header and
 * padding of each, so a case reads as the list of messages in a reply. One test covers dumps that
 * parse, the other covers error messages, which have to fail the call.
 */
#include "core/net/internal/link_dump.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace brindlex::net::internal {
namespace {

// Netlink messages appended one after another, each padded to 4 bytes.
class DumpDatagram {
 public:
  // The body is an ifinfomsg followed by one name attribute, whose text includes its terminating
  // NUL. For "lo" the attribute length is 4 + 3 = 7, padded to 8, so the body takes 16 + 8 = 24
  // bytes.
  DumpDatagram& Link(int index, const std::string& name) {
    std::vector<uint8_t> body(sizeof(ifinfomsg));
    ifinfomsg info{};
    info.ifi_index = index;
    info.ifi_flags = IFF_UP;
    std::memcpy(body.data(), &info, sizeof info);
    const size_t attr_len = RTA_LENGTH(name.size() + 1);
    body.resize(body.size() + RTA_ALIGN(attr_len));
    rtattr attr{static_cast<unsigned short>(attr_len), IFLA_IFNAME};
    std::memcpy(body.data() + sizeof info, &attr, sizeof attr);
    std::memcpy(body.data() + sizeof info + sizeof attr, name.c_str(), name.size() + 1);
    return Message(RTM_NEWLINK, body);
  }
  // The code sits at the front of nlmsgerr, as a negated errno by netlink convention; the request
  // header after it stays zero.
  DumpDatagram& Error(int code) {
    std::vector<uint8_t> body(sizeof(nlmsgerr));
    std::memcpy(body.data(), &code, sizeof code);
    return Message(NLMSG_ERROR, body);
  }
  DumpDatagram& Done() { return Message(NLMSG_DONE, std::vector<uint8_t>(4)); }
  // A message of the type with only the first n bytes of its body.
  DumpDatagram& Short(uint16_t type, size_t n) { return Message(type, std::vector<uint8_t>(n)); }

  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  // The header carries the unpadded length while the buffer grows by the padded one: a 2-byte body
  // gives nlmsg_len 18 and takes 20 bytes, so the next message starts aligned.
  DumpDatagram& Message(uint16_t type, const std::vector<uint8_t>& body) {
    nlmsghdr header{};
    header.nlmsg_len = NLMSG_LENGTH(body.size());
    header.nlmsg_type = type;
    const size_t at = bytes_.size();
    bytes_.resize(at + NLMSG_ALIGN(NLMSG_LENGTH(body.size())));
    std::memcpy(bytes_.data() + at, &header, sizeof header);
    std::memcpy(bytes_.data() + at + NLMSG_HDRLEN, body.data(), body.size());
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

TEST(LinkDumpTest, ReadsLinksUntilTheEndAndSkipsMessagesTooShortForTheirBody) {
  struct Case {
    const char* name;
    DumpDatagram datagram;
    bool done;
    std::vector<std::string> names;
  };
  // The result is false while no NLMSG_DONE has been seen. The 8-byte body in the last case is
  // half an ifinfomsg: that message is skipped and the link after it still counts.
  const Case cases[] = {
      {"two links and the end", DumpDatagram().Link(1, "lo").Link(2, "eth0").Done(), true, {"lo", "eth0"}},
      {"no end yet", DumpDatagram().Link(3, "wlan0"), false, {"wlan0"}},
      {"a link message without its body", DumpDatagram().Short(RTM_NEWLINK, 8).Link(4, "eth1").Done(), true, {"eth1"}},
  };
  for (const Case& c : cases) {
    std::vector<Interface> links;
    Result<bool> done = AppendLinkDump(c.datagram.bytes(), links);
    ASSERT_TRUE(done.has_value()) << c.name << ": " << done.error().text();
    EXPECT_EQ(*done, c.done) << c.name;
    std::vector<std::string> names;
    for (const Interface& link : links) names.push_back(link.name);
    EXPECT_EQ(names, c.names) << c.name;
  }
}

TEST(LinkDumpTest, AnErrorMessageFailsWithItsCodeEvenTheLeastIntegerOrWithoutOne) {
  std::vector<Interface> links;
  Result<bool> denied = AppendLinkDump(DumpDatagram().Error(-EPERM).bytes(), links);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().text(), ErrnoFailure("netlink", EPERM).text());
  // INT_MIN has no positive counterpart in an int, so negating it would overflow; EPROTO is
  // expected in its place.
  Result<bool> least = AppendLinkDump(DumpDatagram().Error(INT_MIN).bytes(), links);
  ASSERT_FALSE(least.has_value());
  EXPECT_EQ(least.error().text(), ErrnoFailure("netlink", EPROTO).text());
  // Two bytes cannot hold the 4-byte code. The call has to fail there, before it reaches the valid
  // link that follows.
  Result<bool> cut = AppendLinkDump(DumpDatagram().Short(NLMSG_ERROR, 2).Link(6, "eth3").bytes(), links);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text(), "netlink: truncated error message");
  // All three calls share this vector, so one check shows that none of them added a link.
  EXPECT_TRUE(links.empty());
}

}  // namespace
}  // namespace brindlex::net::internal
