/*
 * Exercises the way of a network package out of one server and into another. GetBackData collects
 * an owner's networks with their nodes and devices, ToJson and WriteJson turn them into text,
 * CheckImportable tells whether that text could be imported, DecodePackage reads it back, and
 * DataImport stores it under new identifiers for a given owner. The fixture fills the tables by
 * plain SQL and connects a network store to a dispatcher with one recording subscriber, so the
 * tests can check rows and sent events alike.
 */
#include "vantor/back.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nimbus/dispatcher.h"
#include "vantor/store_fixture.h"

namespace vantor {
namespace {

using testing::NowMillis;
using testing::ReplyCode;

// A gateway subscriber that keeps the frames it is sent.
class Gateway : public nimbus::Connection {
 public:
  std::string RemoteAddr() const override { return "127.0.0.1:9"; }
  bool Write(nimbus::Frame frame) override {
    const std::lock_guard lock(mu_);
    frames_.push_back(*frame);
    return true;
  }
  void Close() override {}
  // Returns a copy made under the lock, so a test can go through the frames while further ones
  // arrive.
  std::vector<std::string> Frames() const {
    const std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> frames_;
};

// Owner 7 has B:1, B:10 and B:100 (newest first), owner 8 has B:2; each with nodes and a
// device. Imports draw identifiers from 500..599.
class PackageTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped()) return;
    // The times differ from row to row, which makes the newest-first order of an export definite.
    // Within a row created and updated are equal, so the expected order holds whichever of the two
    // is sorted by.
    db().Exec(
        "INSERT INTO network (name,owner,title,props,created,updated) VALUES "
        "('B:1',7,'one','{\"color\":\"red\"}',300,300),('B:10',7,'ten',NULL,200,200),"
        "('B:100',7,'hundred','{}',100,100),('B:2',8,'two','{}',400,400)");
    db().Exec(
        "INSERT INTO node (network,node_no,serial,props,rev,created,updated) VALUES "
        "('B:1',1,'SN-1a','{\"node_type\":\"0\",\"node_name\":\"a\"}',5,10,10),"
        "('B:1',2,'SN-1b','{\"node_type\":\"1\"}',6,20,20),"
        "('B:10',1,'SN-10a','{\"node_type\":\"0\"}',1,30,30),"
        "('B:100',1,'SN-100a','{\"node_type\":\"0\"}',1,40,40),"
        "('B:2',1,'SN-2a','{\"node_type\":\"0\"}',1,50,50)");
    db().Exec(
        "INSERT INTO device (network,node,type,macaddr,ipaddr,extern,created,updated) VALUES "
        "('B:1',1,'usb','m-1','',0,1,1),('B:10',1,'net','m-10','10.0.0.1',1,2,2),"
        "('B:2',1,'usb','m-2','',0,3,3)");

    // Subscribed before the store exists, so no event the store sends can be missed.
    relay_.Subscribe(gateway_, {"kestrel"});
    network::Settings s;
    s.ranges = {{500, 599}};
    s.ident = "0a5f";
    s.keys = nimbus::IDManager({{0x0a, "master key of slot 10"}});
    store_ = std::make_unique<network::Store>(*pool_, relay_, std::move(s));
    // env_ holds plain pointers: pool_ and store_ keep the ownership and have to outlive each use
    // of env_.
    env_.db = pool_.get();
    env_.networks = store_.get();
  }

  // Flattens a package into one list, networks first, then nodes, then devices, so that a single
  // comparison checks both membership and order.
  static std::vector<std::string> Names(const backPackage& pkg) {
    std::vector<std::string> out;
    for (const network::network& n : pkg.Networks) out.push_back(n.Name);
    for (const shared::Node& n : pkg.Nodes) out.push_back(n.Serial);
    for (const device& d : pkg.Devices) out.push_back(d.Macaddr);
    return out;
  }
  std::string Column(std::string_view sql) {
    std::string out;
    for (const std::string& v : db().Column(sql)) out += (out.empty() ? "" : ",") + v;
    return out;
  }
  // A package of the exporting side's networks B:1 and B:10 with fresh serials.
  static backPackage Fresh() {
    // B:10 stands before B:1, which lets a test tell package order from name order. Some members
    // are left out (node_no and rev of N-2, props of B:1) to bring out the defaults, and others
    // (owner 3, created 5) are there to be replaced by the import.
    auto [pkg, err] = DecodePackage(R"({
      "networks": [{"name": "B:10", "title": "ten", "props": {"color": "blue"}, "owner": 3,
                    "country": "X", "created": 5, "updated": 6},
                   {"name": "B:1", "title": "one"}],
      "nodes": [{"network": "B:1", "serial": "N-1", "node_no": 3, "rev": 4,
                 "props": {"node_type": "0", "node_name": "root"}},
                {"network": "B:10", "serial": "N-10", "props": {"node_type": "0"}},
                {"network": "B:1", "serial": "N-2", "props": {"node_type": "1"}}],
      "devices": [{"network": "B:10", "macaddr": "d-10", "type": "net", "node_no": 1,
                   "ipaddr": "10.1.1.1", "extern": 1, "created": 7, "updated": 8}]})");
    EXPECT_FALSE(err) << err.Text();
    return pkg;
  }
  // The import's failure: the code of the reply it raised (0 for none), its message in mesg.
  std::int64_t Import(const backPackage& pkg, std::uint64_t owner, std::string* mesg = nullptr) {
    // DataImport hands its failure back as an exception_ptr instead of throwing it. It is rethrown
    // inside ReplyCode's callback to get at code and message; a null pointer throws nothing and
    // gives 0.
    const std::exception_ptr failed = DataImport(pkg, owner, loc_, env_);
    return ReplyCode(
        [&] {
          if (failed) std::rethrow_exception(failed);
        },
        mesg);
  }

  nimbus::Dispatcher relay_;
  std::shared_ptr<Gateway> gateway_ = std::make_shared<Gateway>();
  std::unique_ptr<network::Store> store_;
  PackageEnv env_;
  const nimbus::Localizer loc_{"zh-Hans"};
};

// Networks, nodes and devices are each sorted newest first on their own, not grouped by network:
// in the export of all networks SN-100a (time 40) leads the nodes although B:100 is the last
// network.
TEST_F(PackageTest, ExportTakesTheOwnersMatchingNetworksWithExactlyTheirMembers) {
  const struct {
    const char* network;
    std::vector<std::string> want;
  } cases[] = {
      // B:1 is no prefix of B:10 or B:100.
      {"B:1", {"B:1", "SN-1b", "SN-1a", "m-1"}},
      {"B:100", {"B:100", "SN-100a"}},
      // All of owner 7's networks, newest first, and none of owner 8's members.
      {"", {"B:1", "B:10", "B:100", "SN-100a", "SN-10a", "SN-1b", "SN-1a", "m-10", "m-1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(GetBackData(c.network, 7, loc_, env_)), c.want) << c.network;
  }
  const backPackage one = GetBackData("B:1", 7, loc_, env_);
  EXPECT_EQ(one.Networks[0].Props.Get("color"), "red");
  // Nodes[1] is SN-1a: SN-1b has the later time, 20 against 10, and takes index 0.
  EXPECT_EQ(one.Nodes[1].NodeNo, 1);
  EXPECT_EQ(one.Nodes[1].Rev, 5);
  EXPECT_EQ(one.Nodes[1].Props.NodeName(), "a");
}

// Sets stored past the bounds are exported whole, and a package whose import would refuse it
// is told before it leaves: a set past its bounds by network, node and key, anything else by
// the import decoder's text.
TEST_F(PackageTest, StoredSetsAreExportedWholeAndCheckedForTheirImport) {
  platform::Json node = {{"node_type", "0"}, {"node_name", "a"}};
  platform::Json net = platform::Json::object();
  // Fills both sets with k0 to k4999; node has 5002 keys with its type and name.
  for (int i = 0; i < 5000; ++i) node["k" + std::to_string(i)] = net["k" + std::to_string(i)] = "v";
  // Plain SQL puts the sets into the tables without going through the network store. The dumped
  // JSON contains no single quote, so it can stand between quotes as it is.
  db().Exec("UPDATE node SET props='" + node.dump() + "' WHERE serial='SN-1a'");
  db().Exec("UPDATE network SET props='" + net.dump() + "' WHERE name='B:1'");
  backPackage pkg = GetBackData("B:1", 7, loc_, env_);
  EXPECT_EQ(pkg.Networks[0].Props.Size(), 5000U);
  EXPECT_EQ(pkg.Nodes[1].Props.NodeName(), "a");
  EXPECT_EQ(pkg.Nodes[1].Props.NodeType(), 0);

  // Joins code and message into one text; "0 " means that nothing was raised.
  const auto refusal = [](const backPackage& p, const std::string& text) {
    std::string mesg;
    return std::to_string(ReplyCode([&] { CheckImportable(p, text); }, &mesg)) + " " + mesg;
  };
  const std::string text = platform::WriteJson(pkg.ToJson());
  // k1228 is the 257th key in text order: k0 and k1, 111 keys from k10 to k1099, 111 from k11 to
  // k1199, then k12, 22 from k120 to k1219, k122, and k1220 to k1228. The text holds the same set,
  // but the answer names network and key, so it comes from the check of the package's sets and not
  // from the decoder.
  EXPECT_EQ(refusal(pkg, text),
            "400 network 'B:1' key 'k1228': property set of more than 256 keys");
  // With the network's set emptied, the package itself passes. The "[]" that follows is still
  // refused, which shows that the text handed in is decoded as well.
  pkg.Networks[0].Props = nimbus::Prop();
  EXPECT_EQ(refusal(pkg, "[]"),
            "400 package: json: cannot unmarshal array into field backPackage of type object");
  EXPECT_EQ(refusal(pkg, platform::WriteJson(pkg.ToJson())), "0 ");
}

// Another owner's network (B:2), an unknown one (B:3), an owner without networks and owner 0 all
// get the same 404 and wording, so the reply does not tell whether a name exists elsewhere.
TEST_F(PackageTest, ExportWithoutMatchRaisesInvalidNet) {
  const struct {
    const char* network;
    std::uint64_t owner;
  } cases[] = {{"B:2", 7}, {"B:3", 7}, {"", 9}, {"B:1", 0}};
  for (const auto& c : cases) {
    std::string mesg;
    EXPECT_EQ(ReplyCode([&] { GetBackData(c.network, c.owner, loc_, env_); }, &mesg), 404);
    EXPECT_EQ(mesg, std::string("网络'") + c.network + "'不存在");
  }
}

TEST_F(PackageTest, PackageJsonLeavesOutEmptyMembersAndEscapesForFiles) {
  EXPECT_EQ(platform::WriteJson(backPackage{}.ToJson()), "{}");
  backPackage pkg = GetBackData("B:100", 7, loc_, env_);
  pkg.Networks[0].Title = "a<b>&c";
  int lookups = 0;
  // The second copy of the node has the same owner, yet the lookup count below stays at 1: a user
  // is looked up once per package, not once per node.
  pkg.Nodes.push_back(pkg.Nodes[0]);
  const std::string text =
      platform::WriteJson(pkg.ToJson([&](std::int64_t uid) -> std::optional<shared::UserInfo> {
        ++lookups;
        return shared::UserInfo{"login-" + std::to_string(uid), "name"};
      }),
                          platform::kReplyStyle);
  EXPECT_EQ(lookups, 1);
  // The stored set holds only node_type; online and sys_ver are added on export, and the owner is
  // that of the node's network. The text is compared byte by byte, so the order of keys and the
  // indent of four count too.
  const std::string node =
      "        {\n"
      "            \"created\": 40,\n"
      "            \"device_count\": 0,\n"
      "            \"network\": \"B:100\",\n"
      "            \"node_no\": 1,\n"
      "            \"owner\": 7,\n"
      "            \"owner_login\": \"login-7\",\n"
      "            \"owner_name\": \"name\",\n"
      "            \"parent\": -1,\n"
      "            \"props\": {\n"
      "                \"node_type\": \"0\",\n"
      "                \"online\": \"0\",\n"
      "                \"sys_ver\": \"-\"\n"
      "            },\n"
      "            \"rev\": 1,\n"
      "            \"root\": 0,\n"
      "            \"serial\": \"SN-100a\",\n"
      "            \"updated\": 40\n"
      "        }";
  EXPECT_EQ(text,
            "{\n"
            "    \"networks\": [\n"
            "        {\n"
            "            \"props\": {},\n"
            "            \"name\": \"B:100\",\n"
            "            \"title\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "            \"country\": \"\",\n"
            "            \"province\": \"\",\n"
            "            \"city\": \"\",\n"
            "            \"district\": \"\",\n"
            "            \"owner\": 7,\n"
            "            \"created\": 100,\n"
            "            \"updated\": 100\n"
            "        }\n"
            "    ],\n"
            "    \"nodes\": [\n" +
                node + ",\n" + node +
                "\n"
                "    ]\n"
                "}\n");
}

TEST_F(PackageTest, DecodingReadsTheKnownKeysAndReportsMismatches) {
  const backPackage exported = GetBackData("", 7, loc_, env_);
  auto [back, err] = DecodePackage(platform::WriteJson(exported.ToJson()));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Names(back), Names(exported));
  // Node times are not read back: an import gives its own.
  for (const char* member : {"networks", "devices"}) {
    EXPECT_EQ(platform::WriteJson(back.ToJson()[member]),
              platform::WriteJson(exported.ToJson()[member]));
  }

  // Unknown keys are skipped at the top and inside records, and null decodes as an empty package.
  // Wrong types are refused with the path of the field.
  const struct {
    const char* text;
    const char* error;  // "" : decodes
  } cases[] = {
      {"null", ""},
      {R"({"networks":[{"name":"B:1","owner":7,"more":[1]}],"other":{}})", ""},
      {R"({"nodes":[{"serial":"s","owner_name":"x","id":4,"created":9}]})", ""},
      {"[]", "json: cannot unmarshal array into field backPackage of type object"},
      {R"({"nodes":"x"})",
       "json: cannot unmarshal string into field backPackage.nodes of type array"},
      {R"({"networks":[{"owner":-1}]})",
       "json: cannot unmarshal number into field network.owner of type uint64"},
      {R"({"devices":[{"node_no":"1"}]})",
       "json: cannot unmarshal string into field device.node_no of type int64"},
      {R"({"networks":[{"props":{"a":1}}]})",
       "cannot read JSON number into the text of Prop key \"a\""},
      {R"({"nodes":[{"rev":1.5}]})", "cannot read JSON number into Node.rev"},
      {"{", "[json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    auto [pkg, failed] = DecodePackage(c.text);
    // Only the beginning of the error is compared, since the rest of a parse error is the JSON
    // library's wording. For rows with an empty error this comparison holds trivially, so the next
    // line decides them.
    EXPECT_EQ(failed.Text().substr(0, std::string_view(c.error).size()), c.error) << c.text;
    EXPECT_EQ(!failed, *c.error == '\0') << c.text;
  }
  auto [partial, none] = DecodePackage(R"({"nodes":[{"serial":"s","owner_name":"x","id":4}]})");
  EXPECT_EQ(partial.Nodes.at(0).ID, 4);
  EXPECT_EQ(partial.Nodes.at(0).Created, 0);
}

// Outside text is held to the record bound and to the bounds of property sets; a file the
// service wrote is read whole, and only its nesting is bounded there too.
TEST(PackageDecodeTest, OutsideTextIsBoundedWhereOwnFilesAreReadWhole) {
  // One record here and kPackageMaxRecords more from the loop make 125001, one past the bound.
  std::string sparse = R"({"devices":[{})";
  for (std::size_t i = 0; i < kPackageMaxRecords; ++i) sparse += ",{}";
  platform::Json wide = platform::Json::object();
  for (int i = 0; i < 300; ++i) wide["k" + std::to_string(i)] = "v";
  // Seventy nested arrays pass the limit of 64. They stand under the unknown key "more", so the
  // limit covers values that are skipped as well.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  const struct {
    std::string text;
    const char* outside;  // in the outside decoder's error
    const char* own;      // in the own file's; "": read whole
  } cases[] = {
      {sparse + "]}", "package of more than 125000 records", ""},
      {R"({"networks":[{"name":"B:1","props":)" + wide.dump() + "}]}",
       "property set of more than 256 keys", ""},
      {R"({"networks":[{"name":"B:1","more":)" + deep + "}]}", "nesting deeper than 64 levels",
       "nesting deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    // The first 40 bytes identify a row in failure output; the sparse text alone runs to some 375
    // KB.
    const std::string head = c.text.substr(0, 40);
    const gavel::Error outside = DecodePackage(c.text).second;
    EXPECT_NE(outside.Text().find(c.outside), std::string::npos) << head << outside.Text();
    const gavel::Error own = DecodePackage(c.text, platform::JsonOrigin::kOwn).second;
    // Searching for an empty text succeeds everywhere, so for files read whole the check of !own
    // below is the one that counts.
    EXPECT_NE(own.Text().find(c.own), std::string::npos) << head << own.Text();
    EXPECT_EQ(!own, *c.own == '\0') << head;
  }
  auto [many, none] = DecodePackage(sparse + "]}", platform::JsonOrigin::kOwn);
  ASSERT_FALSE(none) << none.Text();
  EXPECT_EQ(many.Devices.size(), kPackageMaxRecords + 1);
  auto [set, fine] =
      DecodePackage(R"({"networks":[{"props":)" + wide.dump() + "}]}", platform::JsonOrigin::kOwn);
  ASSERT_FALSE(fine) << fine.Text();
  ASSERT_EQ(set.Networks.size(), 1u);
  EXPECT_EQ(set.Networks[0].Props.Size(), 300u);
}

TEST_F(PackageTest, ImportGivesNewIdentifiersThatTheMembersFollow) {
  // Taken before the import, so that each created time the import gives is at least this large.
  const std::int64_t before = NowMillis();
  ASSERT_EQ(Import(Fresh(), 9), 0);
  // Package order: B:10 became B:500, B:1 became B:501.
  EXPECT_EQ(Column("SELECT CONCAT_WS('|',name,owner,title,props,country) FROM network "
                   "WHERE owner=9 ORDER BY name"),
            "B:500|9|ten|{\"color\":\"blue\"}|,B:501|9|one|{}|");
  // Network names follow the renaming: N-10 moves from B:10 to B:500, N-1 and N-2 from B:1 to
  // B:501. A missing node_no becomes 1 and a missing rev 0, while the given 3 and 4 are kept.
  EXPECT_EQ(Column("SELECT CONCAT_WS('|',serial,network,node_no,rev) FROM node "
                   "WHERE serial LIKE 'N-%' ORDER BY serial"),
            "N-1|B:501|3|4,N-10|B:500|1|0,N-2|B:501|1|0");
  EXPECT_EQ(Column("SELECT CONCAT_WS('|',network,node,type,ipaddr,extern) FROM device "
                   "WHERE macaddr='d-10'"),
            "B:500|1|net|10.1.1.1|1");
  // Each entry carries its own WHERE clause, as the text is put straight after FROM. The package's
  // times 5 and 7 would fall far below before.
  for (const char* table :
       {"network WHERE owner=9", "device WHERE macaddr='d-10'", "node WHERE serial LIKE 'N-%'"}) {
    EXPECT_GE(std::stoll(Scalar(std::string("SELECT MIN(created) FROM ") + table)), before)
        << table;
  }
  // The creation events, one per network, went out after the commit.
  const std::vector<std::string> frames = gateway_->Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(frames[0].find("\"network\":\"B:500\""), std::string::npos) << frames[0];
  EXPECT_NE(frames[1].find("\"network\":\"B:501\""), std::string::npos) << frames[1];
}

TEST_F(PackageTest, RefusedImportLeavesNothingOfThePackage) {
  backPackage ninth = Fresh();
  // Nodes[1] is N-10, so eight copies with serials of their own bring B:10 to nine nodes, one more
  // than a network may have. Pushing to the end leaves index 1 in place.
  for (int i = 0; i < 8; ++i) {
    shared::Node n = ninth.Nodes[1];
    n.Serial = "N-x" + std::to_string(i);
    n.Props.prop().Set("node_type", "1");
    ninth.Nodes.push_back(n);
  }
  backPackage foreign = Fresh();
  foreign.Nodes[2].Serial = "SN-2a";  // owner 8's node
  backPackage strayNode = Fresh();
  strayNode.Nodes[2].Network = "B:2";  // a network of this server, not of the package
  backPackage strayDevice = Fresh();
  strayDevice.Devices[0].Network = "B:7";
  // The rows refer to the packages above instead of copying them, so those have to live as long as
  // the table.
  const struct {
    const char* what;
    const backPackage& pkg;
    std::int64_t code;
    const char* mesg;
  } cases[] = {
      {"ninth node", ninth, 507, "网络'B:500'的节点数已经到达上限"},
      {"another owner's serial", foreign, 403, "节点'1'不属于当前用户"},
      {"node outside the package", strayNode, 400, "节点'N-2'所属的网络'B:2'不在导入数据中"},
      {"device outside the package", strayDevice, 400, "设备'd-10'所属的网络'B:7'不在导入数据中"},
  };
  // All rows share one database, so each also relies on the one before it having left nothing
  // behind. The ninth node is reported under the new name B:500, whereas stray members are
  // reported under the network name they came with.
  for (const auto& c : cases) {
    std::string mesg;
    EXPECT_EQ(Import(c.pkg, 9, &mesg), c.code) << c.what;
    EXPECT_EQ(mesg, c.mesg) << c.what;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM network WHERE owner=9"), "0") << c.what;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM node WHERE serial LIKE 'N-%'"), "0") << c.what;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM device WHERE macaddr='d-10'"), "0") << c.what;
    // The serial taken from owner 8 must still belong to B:2, so the import has not moved the
    // existing node.
    EXPECT_EQ(Scalar("SELECT network FROM node WHERE serial='SN-2a'"), "B:2") << c.what;
  }
  // Events go out only after a commit, and none of the four imports gets that far.
  EXPECT_TRUE(gateway_->Frames().empty());
  // The saves' system-log entries are written in the import's transaction and go with it.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM syslog WHERE event='create'"), "0");
}

}  // namespace
}  // namespace vantor
