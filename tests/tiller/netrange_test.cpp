/*
 * Checks the parsing of addresses and networks, the splitting of peer addresses and the decision
 * whether a request is trusted. Parsing turns text into canonical values, with IPv4-mapped IPv6
 * folded into IPv4, so that containment compares like with like. A request passes when its peer is
 * loopback or inside the range and, if the caller asks for it, every X-Forwarded-For item passes
 * the same test. The networks come from a fixed list or from a provider that is called once, at
 * first use.
 */
#include "tiller/netrange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/http/recorder.h"

namespace tiller {
namespace {

// Throws on a malformed literal, so a typing error in a test is reported with its text instead of
// reading an empty optional.
IpNet Net(std::string_view text) {
  auto n = IpNet::Parse(text);
  if (!n) throw std::invalid_argument(std::string(text));
  return *n;
}

TEST(IpAddr, Parse) {
  // Mapped addresses may spell their last 32 bits in hex: in "::ffff:a01:203", a01 is the bytes 10
  // and 1, and 203 is 2 and 3, giving 10.1.2.3. Ports, brackets, zones and blanks are refused, so
  // callers must strip them first.
  const struct {
    const char* text;
    const char* want;  // nullptr: not an address
    bool v4;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"::1", "::1", false},
      {"2001:DB8::1", "2001:db8::1", false},
      {"::ffff:10.1.2.3", "10.1.2.3", true},  // v4-mapped is IPv4
      {"::ffff:a01:203", "10.1.2.3", true},
      {"::10.1.2.3", "::10.1.2.3", false},  // v4-compatible is not mapped
      {"", nullptr, false},
      {"1.2.3", nullptr, false},
      {"1.2.3.4.5", nullptr, false},
      {"01.2.3.4", nullptr, false},
      {"256.1.1.1", nullptr, false},
      {" 1.2.3.4", nullptr, false},
      {"1.2.3.4:80", nullptr, false},
      {"[::1]", nullptr, false},
      {"fe80::1%eth0", nullptr, false},
      {"example.com", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ip = IpAddr::Parse(c.text);
    if (!c.want) {
      EXPECT_FALSE(ip);
      continue;
    }
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->String(), c.want);
    EXPECT_EQ(ip->IsV4(), c.v4);
  }
}

TEST(IpNet, ParseAndContains) {
  const struct {
    const char* cidr;
    const char* canonical;  // nullptr: refused
    std::vector<const char*> in, out;
  } cases[] = {
      {"10.0.0.0/8",
       "10.0.0.0/8",
       {"10.0.0.0", "10.255.255.255", "::ffff:10.9.9.9"},
       {"11.0.0.0", "9.255.255.255", "::a00:1"}},
      {"192.168.1.77/24", "192.168.1.0/24", {"192.168.1.1"}, {"192.168.2.1"}},
      {"172.16.0.0/12", "172.16.0.0/12", {"172.31.255.255"}, {"172.32.0.0"}},
      {"1.2.3.4/32", "1.2.3.4/32", {"1.2.3.4"}, {"1.2.3.5"}},
      {"0.0.0.0/0", "0.0.0.0/0", {"8.8.8.8", "::ffff:1.1.1.1"}, {"2001:db8::1", "::"}},
      {"fd00::/8", "fd00::/8", {"fdff::1"}, {"fe00::1", "253.0.0.1"}},
      {"2001:db8::1/127", "2001:db8::/127", {"2001:db8::", "2001:db8::1"}, {"2001:db8::2"}},
      {"::/0", "::/0", {"2001:db8::1", "::1"}, {"10.0.0.1"}},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", {"10.1.1.1"}, {"11.1.1.1"}},
      {"10.0.0.0/33", nullptr, {}, {}},
      {"::/129", nullptr, {}, {}},
      {"10.0.0.0/08", nullptr, {}, {}},
      {"10.0.0.0/+8", nullptr, {}, {}},
      {"10.0.0.0/", nullptr, {}, {}},
      {"10.0.0.0", nullptr, {}, {}},
      {"10.0.0/8", nullptr, {}, {}},
      {"/8", nullptr, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cidr);
    const auto net = IpNet::Parse(c.cidr);
    if (!c.canonical) {
      EXPECT_FALSE(net);
      continue;
    }
    ASSERT_TRUE(net);
    EXPECT_EQ(net->String(), c.canonical);
    for (const char* a : c.in) EXPECT_TRUE(net->Contains(*IpAddr::Parse(a))) << a;
    for (const char* a : c.out) EXPECT_FALSE(net->Contains(*IpAddr::Parse(a))) << a;
  }
}

TEST(SplitHost, PeerAddresses) {
  // The colon before the port is required, but the port itself may be empty, as in "[::1]:". An
  // IPv6 host needs brackets, because in "::1:80" the port cannot be told from the address.
  EXPECT_EQ(SplitHost("1.2.3.4:80"), "1.2.3.4");
  EXPECT_EQ(SplitHost("[::1]:80"), "::1");
  EXPECT_EQ(SplitHost("[::1]:"), "::1");
  EXPECT_EQ(SplitHost("1.2.3.4"), std::nullopt);
  EXPECT_EQ(SplitHost("::1:80"), std::nullopt);
  EXPECT_EQ(SplitHost("[::1]"), std::nullopt);
  EXPECT_EQ(SplitHost("[::1]x:80"), std::nullopt);
  EXPECT_EQ(SplitHost(""), std::nullopt);
}

// Each element of xff becomes a separate header line, since Add keeps the earlier ones. Commas
// inside an element are passed on as they are.
platform::http::Request From(std::string peer, std::vector<std::string> xff = {}) {
  platform::http::Request r = platform::http::NewRequest("GET", "/api/x");
  r.remote_addr = std::move(peer);
  for (auto& line : xff) r.header.Add("X-Forwarded-For", line);
  return r;
}

TEST(NetRange, IsTrustedRequest) {
  const auto range = NewNetRange({Net("10.0.0.0/8"), Net("fd00::/8")});
  // With no networks only the loopback rule can grant trust, so this range shows which cases
  // depend on that rule.
  const auto empty = NewNetRange({});
  // Forwarded items can take trust away but not grant it: a peer outside the range is refused even
  // when it names 10.0.0.1. The peer must have a port, whereas a forwarded item must not. A
  // trailing comma leaves an empty item, which is refused. With the flag set but no header, the
  // peer alone decides.
  const struct {
    const char* name;
    std::string peer;
    std::vector<std::string> xff;
    bool use_xff, trusted, trusted_by_empty;
  } cases[] = {
      {"ipv4 loopback", "127.0.0.1:5000", {}, true, true, true},
      {"whole 127/8", "127.200.0.9:5000", {}, false, true, true},
      {"ipv6 loopback", "[::1]:5000", {}, true, true, true},
      {"v4-mapped loopback", "[::ffff:127.0.0.1]:5000", {}, false, true, true},
      {"inside v4", "10.1.2.3:1", {}, false, true, false},
      {"inside v6", "[fd12::5]:1", {}, false, true, false},
      {"v4-mapped inside", "[::ffff:10.1.2.3]:1", {}, false, true, false},
      {"outside", "192.0.2.1:1", {}, false, false, false},
      {"no port", "10.1.2.3", {}, false, false, false},
      {"not an address", "example.com:80", {}, false, false, false},
      {"empty", "", {}, false, false, false},
      {"xff ignored without flag", "127.0.0.1:1", {"192.0.2.1"}, false, true, true},
      {"outside peer whatever xff says", "192.0.2.1:1", {"10.0.0.1"}, true, false, false},
      {"xff last item inside", "127.0.0.1:1", {"10.0.0.1"}, true, true, false},
      {"xff last item outside", "127.0.0.1:1", {"10.0.0.1, 192.0.2.1"}, true, false, false},
      // Every item must pass, not only the last one.
      {"xff earlier item outside", "127.0.0.1:1", {"192.0.2.1, 10.0.0.1"}, true, false, false},
      {"xff all inside, two lines",
       "10.0.0.9:1",
       {"10.0.0.1,  10.0.0.2", "::1"},
       true,
       true,
       false},
      {"xff item outside on an earlier line",
       "127.0.0.1:1",
       {"192.0.2.7", "10.0.0.2"},
       true,
       false,
       false},
      {"xff v4-mapped item", "127.0.0.1:1", {"::ffff:10.0.0.1"}, true, true, false},
      {"xff item with port", "127.0.0.1:1", {"10.0.0.1:80"}, true, false, false},
      {"xff garbage item", "127.0.0.1:1", {"unknown"}, true, false, false},
      {"xff empty item", "127.0.0.1:1", {"10.0.0.1,"}, true, false, false},
      {"xff loopback chain", "127.0.0.1:1", {"127.0.0.1, ::1"}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = From(c.peer, c.xff);
    EXPECT_EQ(range->IsTrustedRequest(r, c.use_xff), c.trusted);
    EXPECT_EQ(empty->IsTrustedRequest(r, c.use_xff), c.trusted_by_empty);
  }
}

TEST(NetRange, ContainsDoesNotImplyLoopback) {
  const auto range = NewNetRange({Net("10.0.0.0/8")});
  // Contains reports plain membership in the listed networks, while Passes also accepts loopback.
  // Code that needs the trust rule has to use Passes.
  EXPECT_FALSE(range->Contains(*IpAddr::Parse("127.0.0.1")));
  EXPECT_TRUE(range->Passes(*IpAddr::Parse("127.0.0.1")));
  EXPECT_TRUE(range->Contains(*IpAddr::Parse("10.0.0.1")));
}

TEST(NetRange, ProviderIsAskedOnceAtFirstUse) {
  std::atomic<int> calls{0};
  std::vector<IpNet> nets{Net("10.0.0.0/8")};
  // The lambda captures by reference, so the assignments to nets below change what the provider
  // would return.
  const auto range = NetRangeFunc([&] {
    ++calls;
    return nets;
  });
  EXPECT_EQ(calls.load(), 0);
  nets = {Net("192.0.2.0/24")};  // what the provider gives at first use counts
  std::vector<std::thread> threads;
  std::atomic<int> trusted{0};
  // All eight threads may reach the first use together. One provider call and eight trusted
  // results show that no thread decided on networks that were not loaded yet.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { trusted += range->IsTrustedRequest(From("192.0.2.1:1"), false); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(trusted.load(), 8);
  nets = {Net("10.0.0.0/8")};  // later changes have no effect
  EXPECT_FALSE(range->IsTrustedRequest(From("10.0.0.1:1"), false));
  EXPECT_EQ(calls.load(), 1);
}

TEST(NetRange, ProviderWithNoNetworksLeavesLoopback) {
  // An empty answer is a valid one: loopback still passes and other callers are refused.
  const auto range = NetRangeFunc([] { return std::vector<IpNet>{}; });
  EXPECT_TRUE(range->IsTrustedRequest(From("127.0.0.1:1"), true));
  EXPECT_TRUE(range->IsTrustedRequest(From("[::1]:1"), true));
  EXPECT_FALSE(range->IsTrustedRequest(From("10.0.0.1:1"), true));
}

TEST(NetRange, EveryIpv4CallerRange) {
  // This network covers IPv4 alone. ::1 still passes through the loopback rule, but other IPv6
  // callers need "::/0" as well.
  const auto range = NewNetRange({Net("0.0.0.0/0")});
  EXPECT_TRUE(range->IsTrustedRequest(From("203.0.113.9:1"), false));
  EXPECT_TRUE(range->IsTrustedRequest(From("[::1]:1"), false));
  EXPECT_FALSE(range->IsTrustedRequest(From("[2001:db8::1]:1"), false));
}

}  // namespace
}  // namespace tiller
