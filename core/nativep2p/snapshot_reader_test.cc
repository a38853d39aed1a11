// The store session and the snapshot readers against fake store programs
// (scripts that replay canned replies and log what they were asked), and the
// stand-in store inside a namespace with two veth uplinks.
#include "core/nativep2p/snapshot_reader.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/netns/netns.h"

namespace brindlex::nativep2p {
namespace {

using namespace std::chrono_literals;

// Sessions that should succeed get time enough for a loaded machine; the
// hang case keeps the real 2 s.
constexpr auto kLoaded = std::chrono::milliseconds(120000);

// A frame read through a pipe that holds text and then ends.
Result<StoreReply> FrameOf(const std::string& text) {
  // The text is written before anything reads it, so it must fit in the pipe's buffer; a longer
  // one would block the write for good.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Closing the write end first turns the end of the text into end of file. Left open, a text with
  // an unfinished frame would make readStoreFrame wait instead of failing.
  close(fds[1]);
  StoreReader reader(fds[0]);
  auto reply = readStoreFrame(reader);
  close(fds[0]);
  return reply;
}

TEST(StoreFrameTest, FramesAndParsing) {
  // A reply maps a key to a list of values, and a scalar is a list of one. The comparison covers
  // the whole map, so a key that should be absent fails the case if it appears.
  struct Case {
    std::string name, text;
    StoreReply want;
  };
  // Indentation decides what a brace closes: "  }" ends the array or nested dictionary, "}" in the
  // first column ends the frame. In the first case the frame is over after "No such key", so the
  // dictionary behind it stays unread and the reply is empty.
  const std::vector<Case> cases = {
      {"one line that opens nothing is a whole frame", "  No such key\n<dictionary> {\n", {}},
      {"blank lines before and inside a frame", "\n  \n<dictionary> {\n  A : 1\n\n  B : 2\n}\n",
       {{"A", {"1"}}, {"B", {"2"}}}},
      {"an indented closing brace does not end the frame",
       "<dictionary> {\n  Addresses : <array> {\n    0 : 192.0.2.10\n  }\n  InterfaceName : en0\n}\n",
       {{"Addresses", {"192.0.2.10"}}, {"InterfaceName", {"en0"}}}},
      {"an empty array leaves its key absent", "<dictionary> {\n  Empty : <array> {\n  }\n  X : y\n}\n",
       {{"X", {"y"}}}},
      {"a nested dictionary keeps its opening text only",
       "<dictionary> {\n  Proxies : <dictionary> {\n    Inner : 1\n  }\n  After : 2\n}\n",
       {{"Proxies", {"<dictionary> {"}}, {"After", {"2"}}}},
      {"arrays keep every element in order",
       "<dictionary> {\n  ServiceOrder : <array> {\n    0 : A\n    1 : B\n  }\n}\n",
       {{"ServiceOrder", {"A", "B"}}}},
      {"a later scalar replaces an earlier one", "<dictionary> {\n  K : 1\n  K : 2\n}\n", {{"K", {"2"}}}},
  };
  for (const Case& c : cases) {
    auto reply = FrameOf(c.text);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().text();
    EXPECT_EQ(*reply, c.want) << c.name;
  }
}

TEST(StoreFrameTest, AnIncompleteFrameIsUnexpectedEOF) {
  // Nothing at all, blank lines only, a dictionary without its closing brace, and a line without
  // its newline. The last shows that the newline completes a one-line frame: "  No such key\n" is
  // a reply, "partial line" is not.
  for (const std::string& text : {std::string(""), std::string("\n\n"), std::string("<dictionary> {\n  A : 1\n"),
                                   std::string("partial line")}) {
    auto reply = FrameOf(text);
    ASSERT_FALSE(reply.has_value()) << text;
    EXPECT_EQ(reply.error().text(), "unexpected EOF") << text;
  }
}

TEST(SnapshotReaderTest, EgressSignatures) {
  // The hardware address is in upper case so that the first case also checks the lowering: it has
  // to come out as "aa:bb:cc:dd:ee:ff".
  const std::string sig = "IPv4.Router=192.0.2.1;IPv4.RouterHardwareAddress=AA:BB:CC:DD:EE:FF";
  // The router in the result comes from the routers list, which is why the second case works
  // without an IPv4.Router field in its signature. The empty results cover an empty or absent
  // hardware address, two routers, a router that is no IP address, and either list being empty.
  struct Case {
    std::vector<std::string> routers, signatures;
    std::string want;
  } cases[] = {
      {{"192.0.2.1"}, {sig}, "192.0.2.1/aa:bb:cc:dd:ee:ff"},
      {{"192.0.2.1"}, {"IPv4.RouterHardwareAddress=aa:bb:cc:dd:ee:01;X=1"}, "192.0.2.1/aa:bb:cc:dd:ee:01"},
      {{"192.0.2.1"}, {"IPv4.Router=192.0.2.1;IPv4.RouterHardwareAddress="}, ""},
      {{"192.0.2.1", "192.0.2.2"}, {sig}, ""},
      {{"router"}, {sig}, ""},
      {{"192.0.2.1"}, {}, ""},
      {{}, {sig}, ""},
      {{"192.0.2.1"}, {"IPv4.Router=192.0.2.1"}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(egressSignature(c.routers, c.signatures), c.want) << ::testing::PrintToString(c.routers);
  }
}

TEST(SnapshotReaderTest, CurrentServiceIPIsAGlobalIPv4OnTheInterface) {
  const std::vector<net::IPNet> on = {{*net::IPAddr::Parse("fe80::1"), 64}, {*net::IPAddr::Parse("192.0.2.10"), 24},
                                      {*net::IPAddr::Parse("10.0.0.5"), 8}, {*net::IPAddr::Parse("127.0.0.1"), 8},
                                      {*net::IPAddr::Parse("169.254.1.1"), 16}};
  struct Case {
    std::vector<std::string> addresses;
    std::string want;
  } cases[] = {
      {{"192.0.2.10"}, "192.0.2.10"},
      {{"192.0.2.99", "10.0.0.5"}, "10.0.0.5"},  // the configured one is no longer there
      {{"192.0.2.99"}, ""},
      {{"127.0.0.1", "169.254.1.1", "0.0.0.0", "junk"}, ""},
      {{"fe80::1"}, ""},
  };
  for (const Case& c : cases) {
    const net::IPAddr got = currentServiceIP(c.addresses, on);
    // An invalid address stands for "none found" and is compared as the empty string.
    EXPECT_EQ(got.valid() ? got.String() : "", c.want) << ::testing::PrintToString(c.addresses);
  }
}

// Replies by key; a missing key reads "No such key".
StoreReadFunc FakeStore(std::map<std::string, std::string> replies, std::vector<std::string>* asked = nullptr) {
  // The function owns its copy of the replies and may outlive the caller's map. It only borrows
  // asked, which has to live as long as the function is called; null turns the logging off.
  return [replies = std::move(replies), asked](const Context&, std::string_view key) -> Result<StoreReply> {
    if (asked) asked->emplace_back(key);
    auto it = replies.find(std::string(key));
    // The map holds raw store text, which parseStore turns into a reply here. An unknown key is
    // therefore an ordinary successful reply without values, not a read error.
    return parseStore(it == replies.end() ? "  No such key\n" : it->second);
  };
}

// The body has to bring its own two-space indentation and final newline, since the closing brace
// must stand in the first column to end the frame.
std::string Dict(const std::string& body) { return "<dictionary> {\n" + body + "}\n"; }
// The result is one entry for a Dict body, ready to be joined with others: Array("A", {"x"}) gives
// "  A : <array> {", "    0 : x" and "  }", one per line.
std::string Array(const std::string& key, const std::vector<std::string>& values) {
  std::string out = "  " + key + " : <array> {\n";
  for (size_t i = 0; i < values.size(); ++i) out += "    " + std::to_string(i) + " : " + values[i] + "\n";
  return out + "  }\n";
}

// This record exists in memory only; the machine needs no en0. Readers that are handed an
// interface take name, index and addresses from it, so index 7 comes back in the services expected
// below.
net::Interface En0() {
  net::Interface iface;
  iface.index = 7;
  iface.name = "en0";
  iface.flags = net::kFlagUp;
  iface.addrs = {{*net::IPAddr::Parse("192.0.2.10"), 24}};
  return iface;
}

TEST(SnapshotReaderTest, PhysicalServiceOnAGivenInterface) {
  const std::string setup = "Setup:/Network/Service/S1", state = "State:/Network/Service/S1";
  std::map<std::string, std::string> base = {
      {setup + "/Interface", Dict("  Type : Ethernet\n")},
      {state + "/IPv4", Dict(Array("Addresses", {"192.0.2.10"}) + "  InterfaceName : en0\n  Router : 192.0.2.1\n"
                             "  NetworkSignature : IPv4.RouterHardwareAddress=AA:00:00:00:00:01\n")},
      {state + "/DNS", Dict(Array("ServerAddresses", {"0.0.0.0", "192.0.2.53", "224.0.0.251", "fe80::1"}))},
  };
  const net::Interface en0 = En0();
  auto got = readPhysicalService(Context::Background(), "S1", FakeStore(base), &en0);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_TRUE(got->second);
  // The id is empty although S1 was asked for: readPhysicalService does not fill it in, while the
  // service from readPreferredService carries it. The last field joins the router and the lowered
  // hardware address.
  EXPECT_EQ(got->first, (Service{"", "en0", 7, *net::IPAddr::Parse("192.0.2.10"), {*net::IPAddr::Parse("192.0.2.53")},
                                 "192.0.2.1/aa:00:00:00:00:01"}));

  struct Case {
    std::string name;
    std::map<std::string, std::string> change;
    bool usable;
    std::string error;
    std::vector<std::string> dns = {"192.0.2.53"};
  } cases[] = {
      {"Wi-Fi counts", {{setup + "/Interface", Dict("  Type : IEEE80211\n")}}, true, ""},
      {"a virtual type does not", {{setup + "/Interface", Dict("  Type : PPP\n")}}, false, ""},
      {"no IPv4 state", {{state + "/IPv4", "  No such key\n"}}, false, ""},
      {"another interface", {{state + "/IPv4", Dict("  InterfaceName : en1\n")}}, false, ""},
      {"the address moved away", {{state + "/IPv4", Dict(Array("Addresses", {"192.0.2.77"}) + "  InterfaceName : en0\n")}},
       false, ""},
      {"only unusable DNS servers",
       {{state + "/DNS", Dict(Array("ServerAddresses", {"0.0.0.0", "224.0.0.251", "fe80::1"}))}}, true, "", {}},
      {"configured DNS when none is current",
       {{state + "/DNS", "  No such key\n"}, {setup + "/DNS", Dict(Array("ServerAddresses", {"192.0.2.54"}))}}, true,
       "", {"192.0.2.54"}},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so changes do not add up. A change may replace a reply
    // or add a key the base lacks, as the configured DNS entry does.
    auto replies = base;
    for (const auto& [k, v] : c.change) replies[k] = v;
    auto result = readPhysicalService(Context::Background(), "S1", FakeStore(replies), &en0);
    // An unusable service is a successful read with false as its second value; an error would make
    // the whole snapshot fail.
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(result->second, c.usable) << c.name;
    if (!c.usable) continue;
    std::vector<std::string> dns;
    for (const net::IPAddr& ip : result->first.dns) dns.push_back(ip.String());
    EXPECT_EQ(dns, c.dns) << c.name;
  }

  // An interface without addresses is an error, unlike the case above where the interface has
  // addresses but not the service's, which only makes the service unusable.
  net::Interface bare = en0;
  bare.addrs.clear();
  auto none = readPhysicalService(Context::Background(), "S1", FakeStore(base), &bare);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "no address assigned");
  net::Interface loopback = en0;
  // The replies still describe a usable service, so the loopback flag alone decides here.
  loopback.flags |= net::kFlagLoopback;
  EXPECT_FALSE(readPhysicalService(Context::Background(), "S1", FakeStore(base), &loopback)->second);
}

TEST(SnapshotReaderTest, ServiceIdentifiers) {
  // 128 characters is the longest identifier allowed and 129 the first refused. The line break
  // matters because requests are lines of text: an identifier containing one would split a request
  // in two.
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {{"A-b-9", true},       {std::string(128, 'x'), true}, {std::string(129, 'x'), false},
               {"", false},           {"has space", false},          {"line\nbreak", false},
               {"dot.ted", false},    {"under_score", false}};
  for (const Case& c : cases) EXPECT_EQ(validServiceID(c.id), c.valid) << c.id;
}

// A store program: a script that logs every line it reads and answers the
// keys it knows; "HANG" as a reply makes it hang, "ENDLESS_FRAME" and
// "ENDLESS_LINE" make it talk without end, and on_quit runs at "quit".
class FakeStoreProgram {
 public:
  FakeStoreProgram(const std::map<std::string, std::string>& replies, const std::string& on_quit = "exit 0") {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/brindlex-store-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/store";
    std::ofstream out(path_);
    // The line is logged before it is answered, so a request that hangs or never finishes still
    // shows up in Asked(). "IFS=" and "-r" keep blanks and backslashes in the logged line as they
    // were sent.
    out << "#!/bin/bash\nwhile IFS= read -r line; do\n  printf '%s\\n' \"$line\" >> '" << log() << "'\n"
        << "  case \"$line\" in\n    quit) " << on_quit << ";;\n";
    int n = 0;
    for (const auto& [key, reply] : replies) {
      // The single quotes make the shell match the key literally, so a key must not contain a
      // single quote itself.
      out << "    'show " << key << "')";
      if (reply == "HANG") {
        // With exec the sleep takes over the script's own process. Killing the program then ends
        // the sleep too, instead of leaving a child that holds the output pipe open.
        out << " exec sleep 60;;\n";
        continue;
      }
      if (reply == "ENDLESS_FRAME") {  // a frame that never closes
        out << " echo '<dictionary> {'; exec yes '  Key : value';;\n";
        continue;
      }
      if (reply == "ENDLESS_LINE") {  // a line that never ends
        // /dev/zero yields no newline, so the reader never gets a complete line and only a bound
        // on bytes can stop it.
        out << " exec cat /dev/zero;;\n";
        continue;
      }
      // The quoted here-document marker stops the shell from expanding anything in the reply, so
      // escapes like "\x7b" arrive unchanged. A reply must end with a newline, or its end marker
      // would not stand on a line of its own.
      out << " cat <<'REPLY_" << n << "'\n" << reply << "REPLY_" << n << "\n    ;;\n";
      ++n;
    }
    out << "    *) echo '  No such key';;\n  esac\ndone\n";
    // The file has to be closed before it is run: until then text may sit in the stream's buffer,
    // and Linux refuses to execute a file that is open for writing.
    out.close();
    chmod(path_.c_str(), 0700);
  }
  // The log goes with the directory, so Asked() is of use only while this object lives.
  ~FakeStoreProgram() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string log() const { return dir_ + "/asked"; }
  // A program that never ran has left no log file; opening it fails and the list is empty, which
  // is how a test sees that nothing was started.
  std::vector<std::string> Asked() const {
    std::ifstream in(log());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

 private:
  std::string dir_, path_;
};

// Two Ethernet services ("S1", "S2") on the namespace's eth0, the first
// with its router, plus whatever the case adds.
std::map<std::string, std::string> TwoServicesOnEth0(const std::string& order) {
  std::map<std::string, std::string> replies;
  // The order is raw reply text and not a list of identifiers, so a case can also pass "No such
  // key" or a dictionary without a ServiceOrder.
  replies["Setup:/Network/Global/IPv4"] = order;
  for (const std::string id : {"S1", "S2"}) {
    replies["Setup:/Network/Service/" + id + "/Interface"] = Dict("  Type : Ethernet\n");
    replies["State:/Network/Service/" + id + "/IPv4"] =
        Dict(Array("Addresses", {"10.77.1.2"}) + "  InterfaceName : eth0\n");
  }
  return replies;
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body;
// inside a lambda it would leave only the lambda.
#define SKIP_WITHOUT_NAMESPACES() \
  if (!testing::netns::Available()) GTEST_SKIP() << "network namespaces need root"

TEST(SnapshotReaderStoreTest, ServiceOrderThroughAStoreProgram) {
  SKIP_WITHOUT_NAMESPACES();
  auto topo = testing::netns::Topology::Create();
  ASSERT_TRUE(topo.has_value()) << topo.error().text();
  const std::string bad_id = std::string(129, 'x');
  // In the first case S2 leads, the two malformed identifiers are skipped, and S1 is dropped
  // because eth0 is already taken by S2. A missing order gives an empty list, not an error.
  struct Case {
    std::string name, order;
    std::vector<std::string> ids;
  } cases[] = {
      {"two services on one interface give the first",
       Dict(Array("ServiceOrder", {"S2", "has space", bad_id, "S1"})), {"S2"}},
      {"no service order", Dict("  Other : 1\n"), {}},
      {"no such key", "  No such key\n", {}},
  };
  for (const Case& c : cases) {
    FakeStoreProgram store(TwoServicesOnEth0(c.order));
    // The read looks up the live eth0, so it must run inside the namespace. A failed ASSERT in the
    // lambda leaves just the lambda, and the checks on the log after it still run.
    ASSERT_FALSE((*topo)->RunIn("a", [&] {
      auto services = readSnapshot(Context::Background(), store.path(), kLoaded);
      ASSERT_TRUE(services.has_value()) << c.name << ": " << services.error().text();
      std::vector<std::string> ids;
      for (const Service& s : *services) {
        ids.push_back(s.id);
        EXPECT_EQ(s.name, "eth0");
        EXPECT_EQ(s.ip.String(), "10.77.1.2");
        // The expected index is looked up inside the lambda as well, because interface indexes
        // belong to a namespace.
        EXPECT_EQ(s.index, static_cast<int>(if_nametoindex("eth0")));
      }
      EXPECT_EQ(ids, c.ids) << c.name;
    }));
    // Malformed identifiers never reach the store; the session ends with quit.
    for (const std::string& asked : store.Asked()) {
      EXPECT_EQ(asked.find(bad_id), std::string::npos) << c.name;
      EXPECT_EQ(asked.find("has space"), std::string::npos) << c.name;
    }
    // Calling back() on an empty list is undefined, so this has to stop the test first.
    ASSERT_FALSE(store.Asked().empty());
    EXPECT_EQ(store.Asked().back(), "quit") << c.name;
  }
}

TEST(SnapshotReaderStoreTest, FailuresOfTheStoreProgram) {
  auto order = Dict(Array("ServiceOrder", {"S1", "S2"}));
  {
    // A failing service read drops the services read before it.
    auto replies = TwoServicesOnEth0(order);
    replies["State:/Network/Service/S2/IPv4"] = "<dictionary> {\n";  // then the program waits for more
    replies.erase("Setup:/Network/Service/S2/Interface");
    // Either of S2's keys stalls the session: this one gets no answer, the other a frame that is
    // never closed. The order in which the two are read therefore does not matter.
    replies["Setup:/Network/Service/S2/Interface"] = "HANG";
    FakeStoreProgram store(replies);
    const auto start = std::chrono::steady_clock::now();
    // No limit is passed, so the default 2 s applies and the hang is cut off by it.
    auto services = readSnapshot(Context::Background(), store.path());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(services.has_value());
    // Which step the deadline meets (usually the hung read, on a loaded
    // machine possibly an earlier one) and whether the quit still reaches
    // the dying program vary; the deadline and the kill do not.
    const std::string text = services.error().text();
    EXPECT_NE(text.find("deadline exceeded"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\nsignal: Killed")) << text;
    // Killed at the 2 s limit, not when the program's own sleep ended.
    EXPECT_GE(took, 1900ms);
    // 30 s leaves room for a loaded machine yet stays well below the 60 s the program would sleep
    // if nobody killed it.
    EXPECT_LT(took, 30s);
  }
  {
    // The read itself succeeds and the program fails only at "quit". Its exit status still turns
    // the whole call into an error, with what it wrote to stderr as the detail.
    FakeStoreProgram store({{"Setup:/Network/Global/IPv4", Dict("  Other : 1\n")}}, "echo 'store broke' >&2; exit 3");
    auto services = readSnapshot(Context::Background(), store.path(), kLoaded);
    ASSERT_FALSE(services.has_value());
    EXPECT_EQ(services.error().text(), "exit status 3: store broke");
  }
  {
    auto services = readSnapshot(Context::Background(), "/nonexistent/store");
    ASSERT_FALSE(services.has_value());
    // Only the prefix is compared, since the rest is the system's own wording of the failure.
    EXPECT_EQ(services.error().text().substr(0, 34), "start SystemConfiguration reader: ");
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The context is canceled before the read begins, so the error must name the cancellation and
    // not the session's time limit.
    cancel(Error());
    FakeStoreProgram store({});
    auto services = readSnapshot(ctx, store.path());
    ASSERT_FALSE(services.has_value());
    EXPECT_EQ(services.error().text().substr(0, 16), "context canceled");
  }
  {
    // A malformed identifier starts no program at all.
    FakeStoreProgram store({});
    auto services = readPreferredService(Context::Background(), "bad id", En0(), store.path());
    ASSERT_TRUE(services.has_value());
    EXPECT_TRUE(services->empty());
    EXPECT_TRUE(store.Asked().empty());
  }
}

// A store that never ends its reply costs at most the output bound: the read
// fails at once with the bound, and the program is not waited for.
TEST(SnapshotReaderStoreTest, OutputWithoutEndIsBounded) {
  for (const std::string endless : {"ENDLESS_FRAME", "ENDLESS_LINE"}) {
    FakeStoreProgram store({{"Setup:/Network/Global/IPv4", endless}});
    // The session's own 2 s limit: without the bound the output would grow
    // for all of it.
    auto services = readSnapshot(Context::Background(), store.path());
    ASSERT_FALSE(services.has_value()) << endless;
    const std::string text = services.error().text();
    EXPECT_TRUE(text.starts_with("read SystemConfiguration network state: store output exceeds 1048576 bytes"))
        << endless << ": " << text;
    EXPECT_EQ(text.find("deadline exceeded"), std::string::npos) << endless << ": " << text;
    EXPECT_TRUE(text.ends_with("\nsignal: Killed")) << endless << ": " << text;
  }
  // The bound counts over the session's replies, not per reply.
  std::string text;
  // One frame is 15 + 400 + 6 + 2 = 423 bytes. Two make 846 and stay under the 1000 set below; the
  // third brings the total to 1269 and must fail, though it is no longer than the others.
  for (int i = 0; i < 3; ++i) text += "<dictionary> {\n" + std::string(400, ' ') + "A : 1\n}\n";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  // One reader serves the three calls because it carries the count; a new reader for each frame
  // would start again from zero.
  StoreReader reader(fds[0], 1000);
  EXPECT_TRUE(readStoreFrame(reader).has_value());
  EXPECT_TRUE(readStoreFrame(reader).has_value());
  auto third = readStoreFrame(reader);
  close(fds[0]);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().text(), "store output exceeds 1000 bytes");
  EXPECT_TRUE(reader.exceeded());
}

// Escaped values of the stand-in store: "\xHH" is one byte, anything else
// stays; an escaped interface name matches the interface record.
TEST(SnapshotReaderTest, EscapedStoreValues) {
  // Decoding is a single pass: in "b\x5cx7b" the escape becomes a backslash, and the "\x7b" this
  // forms is not decoded again. Hex digits may be upper case, and an escape that is cut short or
  // has a bad digit stays as written.
  struct Case {
    std::string text, want;
  } cases[] = {{"en0", "en0"},           {"up1\\x7b", "up1{"},      {"x\\x7d", "x}"},
               {"b\\x5cx7b", "b\\x7b"}, {"a\\x3A", "a:"},          {"\\x", "\\x"},
               {"\\x7", "\\x7"},        {"\\xg1", "\\xg1"},        {"tail\\", "tail\\"}};
  for (const Case& c : cases) EXPECT_EQ(unescapeStoreText(c.text), c.want) << c.text;

  net::Interface odd = En0();
  // The store spells this name "up1\x7b". The service matches only if the text is unescaped before
  // it is compared with the interface's name.
  odd.name = "up1{";
  std::map<std::string, std::string> replies = {
      {"Setup:/Network/Service/S1/Interface", Dict("  Type : Ethernet\n")},
      {"State:/Network/Service/S1/IPv4", Dict(Array("Addresses", {"192.0.2.10"}) + "  InterfaceName : up1\\x7b\n")}};
  auto got = readPhysicalService(Context::Background(), "S1", FakeStore(replies), &odd);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(got->second);
  EXPECT_EQ(got->first.name, "up1{");
}

TEST(SnapshotReaderStoreTest, PreferredServiceThroughAStoreProgram) {
  // The store has no service order here: reading one service by its identifier does not depend on
  // it.
  auto replies = TwoServicesOnEth0("  No such key\n");
  replies["State:/Network/Service/S1/IPv4"] = Dict(Array("Addresses", {"192.0.2.10"}) + "  InterfaceName : en0\n");
  FakeStoreProgram store(replies);
  auto services = readPreferredService(Context::Background(), "S1", En0(), store.path(), kLoaded);
  ASSERT_TRUE(services.has_value()) << services.error().text();
  ASSERT_EQ(services->size(), 1u);
  // The store knows neither DNS servers nor a router for S1, so both fields are empty and the
  // service is still usable.
  EXPECT_EQ((*services)[0], (Service{"S1", "en0", 7, *net::IPAddr::Parse("192.0.2.10"), {}, ""}));
  // S2 runs on eth0, not on the given en0.
  auto other = readPreferredService(Context::Background(), "S2", En0(), store.path(), kLoaded);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->empty());
}

TEST(SnapshotSourcesTest, InterfacesWithoutWithdrawnFamilies) {
  net::Interface dual = En0();
  dual.addrs.push_back({*net::IPAddr::Parse("2001:db8::10"), 64});
  net::Interface other = En0();
  other.name = "en1";
  other.index = 8;
  const std::vector<net::Interface> list = {dual, other};

  // Shows each interface as name and address count, "en0/2" and "en1/1" for the full list, so a
  // lost interface and a lost address are both visible.
  auto names = [](const std::vector<net::Interface>& l) {
    std::vector<std::string> out;
    for (const net::Interface& i : l) out.push_back(i.name + "/" + std::to_string(i.addrs.size()));
    return out;
  };
  SnapshotSources sources;
  EXPECT_EQ(names(sources.interfaces(list)), names(list));
  // Withdrawing IPv6 removes just en0's IPv6 address; the interface stays in the list with its
  // index.
  sources.withdraw("en0", 6);
  auto filtered = sources.interfaces(list);
  ASSERT_EQ(filtered.size(), 2u);
  const std::vector<net::IPNet> v4_only = {{*net::IPAddr::Parse("192.0.2.10"), 24}};
  EXPECT_EQ(filtered[0].addrs, v4_only);
  EXPECT_EQ(filtered[0].index, 7);
  EXPECT_EQ(filtered[1].addrs, other.addrs);
  // Withdrawals add up: with both families gone en0 has no address left and drops out of the list.
  // The input list is never changed, so each call filters from the full one.
  sources.withdraw("en0", 4);
  filtered = sources.interfaces(list);
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0].name, "en1");

  // A service without a name is never excluded; one on a withdrawn
  // interface, a withdrawn identifier or a failed path is.
  sources.withdrawService("S9");
  // A failed path is the combination of scope, interface and reference. The same service on en1 is
  // excluded under "scope" but not under "other".
  sources.withdrawPath("scope", "en1", "ref");
  EXPECT_FALSE(sources.excludesService("", Service{"S9", "", 0, {}, {}, ""}, ""));
  EXPECT_TRUE(sources.excludesService("", Service{"S1", "en0", 7, {}, {}, ""}, ""));
  // en2 was never withdrawn, so here the identifier S9 alone excludes the service.
  EXPECT_TRUE(sources.excludesService("", Service{"S9", "en2", 9, {}, {}, ""}, ""));
  EXPECT_TRUE(sources.excludesService("scope", Service{"S1", "en1", 8, {}, {}, ""}, "ref"));
  EXPECT_FALSE(sources.excludesService("other", Service{"S1", "en1", 8, {}, {}, ""}, "ref"));

  NetworkSnapshot snapshot;
  snapshot.services = {Service{"S1", "en0", 7, {}, {}, ""}, Service{"S2", "en1", 8, {}, {}, ""}};
  // Without sources set, nothing is filtered and both services are usable.
  EXPECT_EQ(snapshot.usableServices().size(), 2u);
  snapshot.sources = std::make_shared<SnapshotSources>();
  snapshot.sources->withdraw("en0", 4);
  ASSERT_EQ(snapshot.usableServices().size(), 1u);
  EXPECT_EQ(snapshot.usableServices()[0].id, "S2");
  // Filtering happens when usableServices is called; the stored list keeps both services.
  EXPECT_EQ(snapshot.services.size(), 2u);
}

// The stand-in store in a namespace whose host has two veth uplinks: eth0
// (default route metric 100) and up1 (metric 200), each with a router whose
// hardware address is known, and a resolver configuration naming a server
// behind each.
TEST(SnapshotReaderStoreTest, StandInStoreReadsTwoUplinks) {
  SKIP_WITHOUT_NAMESPACES();
  auto made = testing::netns::Topology::Create();
  ASSERT_TRUE(made.has_value()) << made.error().text();
  auto& topo = **made;
  const std::string srv = topo.Namespace("srv");
  const std::vector<std::vector<std::string>> a_steps = {
      {"ip", "link", "add", "up1", "type", "veth", "peer", "name", "up1p", "netns", srv},
      {"ip", "addr", "add", "10.77.5.2/24", "dev", "up1"},
      {"ip", "link", "set", "up1", "up"},
      {"ip", "route", "del", "default"},
      {"ip", "route", "add", "default", "via", "10.77.1.1", "dev", "eth0", "metric", "100"},
      {"ip", "route", "add", "default", "via", "10.77.5.1", "dev", "up1", "metric", "200"},
      {"ip", "neigh", "replace", "10.77.1.1", "lladdr", "02:00:00:00:01:01", "dev", "eth0", "nud", "permanent"},
      {"ip", "neigh", "replace", "10.77.5.1", "lladdr", "02:00:00:00:05:01", "dev", "up1", "nud", "permanent"},
  };
  for (const auto& step : a_steps) ASSERT_FALSE(topo.Exec("a", step)) << step[1];
  ASSERT_FALSE(topo.Exec("srv", {"ip", "addr", "add", "10.77.5.1/24", "dev", "up1p"}));
  ASSERT_FALSE(topo.Exec("srv", {"ip", "link", "set", "up1p", "up"}));
  const std::string resolv = topo.dir() + "/resolv.conf";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // store reads it. The servers are listed in the reverse order of the uplinks, so matching them
  // by position would give the wrong result.
  std::ofstream(resolv) << "# test\nnameserver 10.77.5.53\nnameserver 10.77.1.53\nnameserver fd77:1::1\n";
  // The store program inherits these variables from the test process, where they stay set after
  // this test ends.
  setenv("BRINDLEX_SCUTIL_VETH", "1", 1);
  setenv("BRINDLEX_SCUTIL_RESOLV_CONF", resolv.c_str(), 1);
  // The machine's own DNS daemons know nothing of the namespace's links.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + topo.dir() + "/no-bus").c_str(), 1);

  // The services are copied out of the lambda that runs in the namespace. If the read fails the
  // list stays empty, and the size checks after each call stop the test.
  auto read = [&] {
    std::vector<Service> services;
    EXPECT_FALSE(topo.RunIn("a", [&] {
      auto got = readSnapshot(Context::Background(), DefaultStoreTool(), kLoaded);
      ASSERT_TRUE(got.has_value()) << got.error().text();
      services = *got;
    }));
    return services;
  };
  auto services = read();
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].name, "eth0");
  EXPECT_EQ(services[0].ip.String(), "10.77.1.2");
  EXPECT_EQ(services[0].egress, "10.77.1.1/02:00:00:00:01:01");
  EXPECT_EQ(services[0].dns, std::vector<net::IPAddr>{*net::IPAddr::Parse("10.77.1.53")});
  EXPECT_TRUE(validServiceID(services[0].id));
  EXPECT_EQ(services[0].id.substr(0, 5), "eth0-");
  EXPECT_EQ(services[1].name, "up1");
  EXPECT_EQ(services[1].ip.String(), "10.77.5.2");
  EXPECT_EQ(services[1].egress, "10.77.5.1/02:00:00:00:05:01");
  EXPECT_EQ(services[1].dns, std::vector<net::IPAddr>{*net::IPAddr::Parse("10.77.5.53")});
  EXPECT_NE(services[0].index, services[1].index);

  // Without eth0's default route up1 leads, and eth0 has no router left.
  ASSERT_FALSE(topo.Exec("a", {"ip", "route", "del", "default", "via", "10.77.1.1", "dev", "eth0"}));
  // Only the default route is gone; eth0 keeps its address and is still a usable service, now
  // listed second and without an egress signature.
  services = read();
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].name, "up1");
  EXPECT_EQ(services[1].name, "eth0");
  EXPECT_EQ(services[1].egress, "");

  // The targeted read of one service on its interface.
  ASSERT_FALSE(topo.RunIn("a", [&] {
    // The lookup has to run in the namespace too, since up1 exists only there.
    auto up1 = net::InterfaceByName("up1");
    ASSERT_TRUE(up1.has_value());
    auto one = readPreferredService(Context::Background(), services[0].id, *up1, DefaultStoreTool(), kLoaded);
    ASSERT_TRUE(one.has_value()) << one.error().text();
    ASSERT_EQ(one->size(), 1u);
    // services[0] is up1 since the second read. Reading it alone must give the same service as the
    // full snapshot, and asking for it on eth0 must give none.
    EXPECT_EQ((*one)[0], services[0]);
    auto eth0 = net::InterfaceByName("eth0");
    EXPECT_TRUE(readPreferredService(Context::Background(), services[0].id, *eth0, DefaultStoreTool(), kLoaded)->empty());
  }));

  // Without the switch veth links are no hardware.
  setenv("BRINDLEX_SCUTIL_VETH", "0", 1);
  EXPECT_TRUE(read().empty());
}

}  // namespace
}  // namespace brindlex::nativep2p
