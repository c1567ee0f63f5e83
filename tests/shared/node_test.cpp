/*
 * Checks how a node moves between a database row, the struct in memory and JSON. Rows go through
 * rec2Node, which also fills in the system version from a look-up; JSON leaves through ToJson or
 * MarshalJSON, which ask another look-up for the owner's names, and returns through UnmarshalJSON.
 * Look-ups are passed in as functions, so the tests can record what was asked and choose the
 * answers. FwVerAnswers splits the version look-up into an asking step and an answering step.
 * Topology and count values are checked for their JSON form.
 */
#include "shared/node.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace shared {
namespace {

TEST(NodeJsonTest, ThirteenMembersInKeyOrder) {
  Node n;
  n.Props.prop().Set("node_name", "<东门>");
  n.Props.prop().Set("colour", "red");  // not a node property
  n.Props.prop().Set("online", "1");
  n.Created = 1715162354123;
  n.Updated = 1715162354456;
  n.Network = "B:7";
  n.Serial = "AB-1234-00001";
  n.ID = 99;
  n.Devices = 2;
  n.Owner = 42;
  n.NodeNo = 3;
  n.Parent = 1;
  n.Root = 1;
  n.Rev = 1715162354000;
  std::vector<std::int64_t> asked;
  // Records each uid so that the test can show that one rendering asks once, for owner 42. The
  // first field of UserInfo ends up in owner_login and the second in owner_name.
  const UserInfoLookup users = [&](std::int64_t uid) -> std::optional<UserInfo> {
    asked.push_back(uid);
    return UserInfo{"13800000000", "张三"};
  };
  EXPECT_EQ(n.MarshalJSON(users),
            R"({"created":1715162354123,"device_count":2,"network":"B:7","node_no":3,)"
            R"("owner":42,"owner_login":"13800000000","owner_name":"张三","parent":1,)"
            R"("props":{"node_name":"\u003c东门\u003e","online":"1"},"rev":1715162354000,)"
            R"("root":1,"serial":"AB-1234-00001","updated":1715162354456})");
  EXPECT_EQ(asked, std::vector<std::int64_t>{42});

  // An unknown owner (or no lookup at all) gives empty names, never a missing member.
  const UserInfoLookup none = [](std::int64_t) { return std::nullopt; };
  for (const platform::Json& j : {n.ToJson(none), n.ToJson(nullptr)}) {
    EXPECT_EQ(j.size(), 13u);
    EXPECT_EQ(j["owner_login"], "");
    EXPECT_EQ(j["owner_name"], "");
    EXPECT_FALSE(j.contains("id"));
  }

  // The total is carried separately from the list: this page holds one node out of 5, so the two
  // numbers need not agree.
  nodeList page{{n}, 5};
  EXPECT_EQ(page.ToJson(none)["total"], 5);
  EXPECT_EQ(page.ToJson(none)["list"].size(), 1u);
  EXPECT_EQ(platform::WriteJson(nodeList{}.ToJson(none)), R"({"list":[],"total":0})");
}

TEST(NodeJsonTest, ReadBackFromAPackage) {
  Node n;
  // Set beforehand to a value other than the 1 in the input, so that an overwritten creation time
  // would show.
  n.Created = 5;
  ASSERT_FALSE(n.UnmarshalJSON(
      R"({"props":{"node_name":" a,b ","colour":"red"},"network":"B:7","serial":"S1","id":9,)"
      R"("device_count":2,"owner":42,"node_no":3,"parent":-1,"root":1,"rev":77,)"
      R"("created":1,"updated":2,"owner_name":"x"})"));
  // Property values are cleaned on the way in: the outer spaces go and the ASCII comma becomes a
  // full-width one. The unknown "colour" is dropped without an error.
  EXPECT_EQ(n.Props.NodeName(), "a，b");
  EXPECT_EQ(n.Props.Encode(), R"({"node_name":"a，b"})");
  EXPECT_EQ(n.Network, "B:7");
  EXPECT_EQ(n.Serial, "S1");
  EXPECT_EQ(n.ID, 9);
  EXPECT_EQ(n.Devices, 2);
  EXPECT_EQ(n.Owner, 42);
  EXPECT_EQ(n.NodeNo, 3);
  EXPECT_EQ(n.Parent, -1);
  EXPECT_EQ(n.Root, 1);
  EXPECT_EQ(n.Rev, 77);
  EXPECT_EQ(n.Created, 5);  // times are not read
  EXPECT_EQ(n.Updated, 0);

  // Wrong member types, a property value that is not a string, a property key with a space, a
  // non-object and cut-off text all give an error, and the serial set before the call survives.
  for (const char* bad : {R"({"node_no":"3"})", R"({"serial":3})", R"({"props":{"a":1}})",
                          R"({"props":{"bad key":"1"}})", "[]", "{"}) {
    Node m;
    m.Serial = "keep";
    EXPECT_TRUE(m.UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(m.Serial, "keep") << bad;
  }
}

TEST(Rec2NodeTest, RowColumnsParentAndFirmwareVersion) {
  std::vector<std::string> keys;
  const FwVerLookup fw = [&](const std::string& key) -> std::optional<std::string> {
    keys.push_back(key);
    if (key == "1.2.0\n3.4.5") return "V2";
    return std::nullopt;
  };
  tabula::Record row{{"id", "5"},
                     {"owner", "42"},
                     {"node_no", "3"},
                     {"parent", "-1"},
                     {"root", std::nullopt},
                     {"rev", "77"},
                     {"network", "B:7"},
                     {"serial", "S1"},
                     {"created", "1000"},
                     {"updated", "2000"},
                     {"props", R"({"online":"1","app_ver":"v1.2","mcu_ver":"3.4.5-rc","x":"y"})"}};
  // The look-up key is built from normalized versions: "v1.2" loses its prefix and is padded to
  // 1.2.0, "3.4.5-rc" loses its suffix, and a newline joins the two. The look-up answers V2 for
  // that exact key.
  Node n = rec2Node(row, fw);
  EXPECT_EQ(n.ID, 5);
  EXPECT_EQ(n.Owner, 42);
  EXPECT_EQ(n.NodeNo, 3);
  EXPECT_EQ(n.Parent, -1);
  // A NULL column reads as zero instead of failing the whole row.
  EXPECT_EQ(n.Root, 0);
  EXPECT_EQ(n.Rev, 77);
  EXPECT_EQ(n.Devices, 0);  // only node-list rows carry the count
  EXPECT_EQ(n.Created, 1000);
  EXPECT_EQ(n.Updated, 2000);
  EXPECT_EQ(n.Network, "B:7");
  EXPECT_EQ(n.Serial, "S1");
  EXPECT_FALSE(n.Props.Online());  // not networked, whatever is stored
  EXPECT_EQ(n.Props.SysVer(), "V2");
  EXPECT_EQ(keys, std::vector<std::string>{"1.2.0\n3.4.5"});

  // Networked: the stored state stands; unknown versions read "-".
  row["parent"] = "0";
  // With both versions absent, the key falls back to 0.0.0 on each side. The look-up is still
  // asked and has no answer, hence the "-".
  row["props"] = R"({"online":"1"})";
  n = rec2Node(row, fw);
  EXPECT_TRUE(n.Props.Online());
  EXPECT_EQ(n.Props.SysVer(), "-");
  EXPECT_EQ(keys.back(), "0.0.0\n0.0.0");
  EXPECT_EQ(rec2Node(row, nullptr).Props.SysVer(), "-");

  // NULL or unreadable props: an empty set, no failure.
  for (const std::optional<std::string>& props :
       {std::optional<std::string>(), std::optional<std::string>(R"({"online":1})"),
        std::optional<std::string>("not json")}) {
    // The second value is valid JSON but holds a number where a string is required, so the whole
    // property set is discarded, just as for text that does not parse.
    row["props"] = props;
    n = rec2Node(row, fw);
    EXPECT_EQ(n.Props.Encode(), R"({"sys_ver":"-"})");
  }
  row["device_count"] = "4";
  EXPECT_EQ(rec2Node(row, fw).Devices, 4);
}

// Versions asked before a transaction: each key once, then answered inside it without the
// look-up; a key nobody asked for reads as unknown.
TEST(FwVerAnswersTest, AskedOnceAndKnownWithoutAsking) {
  std::vector<std::string> asked;
  FwVerAnswers answers([&](const std::string& key) -> std::optional<std::string> {
    asked.push_back(key);
    if (key == "1.0.0\n2.0.0") return "V1";
    return std::nullopt;
  });
  const auto props = [](std::string app, std::string mcu) {
    nimbus::NetbNodeTrait p;
    p.prop() = nimbus::Prop({{"app_ver", std::move(app)}, {"mcu_ver", std::move(mcu)}});
    return p;
  };
  // "1.0" with "2" and "1" with "2.0.0" both normalize to 1.0.0 and 2.0.0, so the second call
  // finds the key already asked.
  answers.Ask(props("1.0", "2"));
  answers.Ask(props("1", "2.0.0"));  // the same key
  answers.Ask(props("3", "4"));
  EXPECT_EQ(asked, (std::vector<std::string>{"1.0.0\n2.0.0", "3.0.0\n4.0.0"}));

  const FwVerLookup known = answers.Known();
  const struct {
    nimbus::NetbNodeTrait props;
    std::string sysVer;
  } cases[] = {{props("1", "2"), "V1"}, {props("3", "4"), "-"}, {props("5", "6"), "-"}};
  // Copied by value because setMasterVer writes the version into the properties, while the table
  // itself is const.
  for (auto c : cases) {
    setMasterVer(c.props, known);
    EXPECT_EQ(c.props.SysVer(), c.sysVer);
  }
  // Still two: neither the failed answer for 3 and 4 nor the key for 5 and 6, which was not asked
  // beforehand, led to another look-up.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(FwVerAnswers(nullptr).Known()("1.0.0\n2.0.0"), std::nullopt);
}

TEST(TopoJsonTest, ChildrenLeftOutWhenEmpty) {
  Topo root;
  root.Serial = "S1";
  root.NodeNo = 1;
  root.Devices = 2;
  Topo kid;
  kid.Serial = "S2";
  kid.NodeNo = 2;
  kid.Parent = 1;
  kid.Level = 1;
  kid.Props.SetOnline(true);
  root.Children.push_back(kid);
  // Members keep a fixed order here instead of being sorted by key. The child has no children of
  // its own, so that member is missing from it, whereas zero numbers are still written.
  EXPECT_EQ(platform::WriteJson(root.ToJson()),
            R"({"props":{},"serial":"S1","children":[{"props":{"online":"1"},"serial":"S2",)"
            R"("level":1,"parent":1,"devices":0,"created":0,"updated":0,"node_no":2}],)"
            R"("level":0,"parent":0,"devices":2,"created":0,"updated":0,"node_no":1})");
  EXPECT_EQ(platform::WriteJson(nodeCount{"B:7", 3, 1, 1, 1}.ToJson()),
            R"({"network":"B:7","total":3,"online":1,"offline":1,"unused":1})");
}

}  // namespace
}  // namespace shared
