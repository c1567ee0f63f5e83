/*
 * Tests three parts of moving networks between owners: the local transfer, which changes the owner
 * in the database and then reports each moved network for eviction; the removal of networks listed
 * in a package; and the reading of an owner number from text. The first two run on rows the
 * fixture writes before each test, the last needs no database.
 */
#include "vantor/api_net_xfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/schema.h"
#include "vantor/api_net_restore.h"
#include "vantor/store_fixture.h"

namespace vantor::api_net_xfer {
namespace {

using testing::ReplyCode;

// Owner 7 has B:1 and B:10, owner 8 has B:2; each with a node, a device and a status row.
class TransferTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the
    // statements below would still run, with no database prepared.
    if (IsSkipped()) return;
    for (const schema::File& f : schema::Files())
      if (f.name == "schema/netstat.sql") db().Exec(f.text);
    for (const auto& [name, owner] : {std::pair{"B:1", 7}, {"B:10", 7}, {"B:2", 8}}) {
      const std::string n = name;
      AddNetwork(n, owner);
      db().Exec("INSERT INTO node (network,node_no,serial,created,updated) VALUES ('" + n +
                "',1,'SN-" + n + "',1,1)");
      db().Exec("INSERT INTO device (network,node,type,macaddr,created,updated) VALUES ('" + n +
                "',1,'usb','m-" + n + "',1,1)");
      db().Exec("INSERT INTO netstat (name,uptime,lastrpt) VALUES ('" + n + "',0,0)");
    }
  }
  // Names sort as text, so B:10 comes before B:2 in the result.
  std::string Owners() {
    std::string out;
    for (const std::string& v :
         db().Column("SELECT CONCAT(name,'=',owner) FROM network ORDER BY name"))
      out += v + ";";
    return out;
  }

  const nimbus::Localizer loc_{"zh-Hans"};
};

TEST_F(TransferTest, LocalTransferReownsAndEvictsAfterTheCommit) {
  // The cases share one database and build on each other. An empty network name stands for all
  // networks the owner still has, hence only B:1 in the second case.
  const struct {
    const char* network;
    const char* owners;
    std::vector<std::string> evicted;
  } cases[] = {
      {"B:10", "B:1=7;B:10=9;B:2=8;", {"B:10"}},
      {"", "B:1=9;B:10=9;B:2=8;", {"B:1"}},  // B:10 is 9's by now
  };
  for (const auto& c : cases) {
    std::vector<std::string> evicted;
    localTransfer(*pool_, 7, c.network, loc_, 9, [&](const std::string& name) {
      // The new owner is what a reload after the eviction sees.
      EXPECT_EQ(Scalar("SELECT owner FROM network WHERE name='" + name + "'"), "9");
      evicted.push_back(name);
    });
    EXPECT_EQ(Owners(), c.owners) << c.network;
    EXPECT_EQ(evicted, c.evicted) << c.network;
  }
}

TEST_F(TransferTest, LocalTransferOfNoOwnNetworkChangesNothing) {
  // B:2 belongs to another owner and B:3 does not exist. The empty name is tried with owner 6, who
  // has no networks, because for owner 7 it would move two. All three give the same 404.
  for (const char* network : {"B:2", "B:3", ""}) {
    bool evicted = false;
    std::string mesg;
    EXPECT_EQ(ReplyCode(
                  [&] {
                    localTransfer(*pool_, network[0] ? 7 : 6, network, loc_, 9,
                                  [&](const std::string&) { evicted = true; });
                  },
                  &mesg),
              404)
        << network;
    EXPECT_EQ(mesg, "没有可转移的网络");
    EXPECT_FALSE(evicted);
  }
  EXPECT_EQ(Owners(), "B:1=7;B:10=7;B:2=8;");
}

TEST_F(TransferTest, RemovedNetworksTakeTheirNodesDevicesAndStatusAlong) {
  backPackage pkg;
  for (const char* name : {"B:1", "B:10"}) {
    // Only the name is filled in, so the removal has to find its rows by name alone.
    network::network n;
    n.Name = name;
    pkg.Networks.push_back(n);
  }
  tabula::Begin(*pool_, [&](tabula::Tx& tx) { removeTransferred(tx, pkg); });
  EXPECT_EQ(Owners(), "B:2=8;");
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(serial) FROM node"), "SN-B:2");
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(macaddr) FROM device"), "m-B:2");
  // Status rows stay and are marked deleted, while the network, node and device rows are gone.
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(CONCAT(name,'=',deleted) ORDER BY name) FROM netstat"),
            "B:1=1,B:10=1,B:2=0");
}

TEST(RestoreOwnerTest, BaseFollowsThePrefix) {
  // A leading 0 followed by digits means octal, so 010 is 8 and 08 is refused. 2^64 is refused
  // rather than wrapped to 0, and so are signs, blanks and trailing letters.
  const struct {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"16", 16},
      {"0x10", 16},
      {"0X1f", 31},
      {"010", 8},
      {"0o17", 15},
      {"0b101", 5},
      {"0", 0},
      {"18446744073709551615", ~0ULL},
      {"18446744073709551616", {}},
      {"0x", {}},
      {"08", {}},
      {"", {}},
      {"-1", {}},
      {"+1", {}},
      {"12a", {}},
      {" 1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(api_net_restore::ParseOwner(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vantor::api_net_xfer
