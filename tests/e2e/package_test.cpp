// Network packages through the real binary: the console modes with a typed dialogue, and
// "/api/net/restore".
#include "harness.h"

namespace {

using namespace e2e;

// Two networks of the exporting side with two nodes and a device.
constexpr char kPackage[] = R"({
  "networks": [
    {"props": {"color": "red"}, "name": "B:20", "title": "<twenty>", "owner": 5},
    {"name": "B:21", "title": "twenty-one", "owner": 5}
  ],
  "nodes": [
    {"network": "B:20", "serial": "E2E-1", "node_no": 2, "rev": 3,
     "props": {"node_type": "0", "node_name": "gate"}, "owner_name": "ignored"},
    {"network": "B:21", "serial": "E2E-2", "props": {"node_type": "0"}}
  ],
  "devices": [{"network": "B:20", "macaddr": "e2e-m", "type": "usb", "node_no": 2}],
  "comment": "keys the package does not know are ignored"
})";

class E2ePackage : public E2eLogin {
 protected:
  // Runs the console mode with the typed lines; the exit status.
  int Console(const std::string& mode, const std::string& typed) {
    const fs::path input = dir_.path() / (mode + ".in");
    std::ofstream(input) << typed;
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"-conf", WriteConfig(address_->password, kRanges).string(),
                                 "-" + mode},
        dir_.path(), mode, VANTOR_BINARY, input);
    const std::optional<int> status = child_->Wait(std::chrono::seconds(120));
    EXPECT_TRUE(status.has_value()) << mode;
    return status.value_or(-1);
  }
  std::string Rows(const std::string& sql) {
    std::string out;
    for (const std::string& v : db_->Column(sql)) out += v + ";";
    return out;
  }

  static constexpr char kRanges[] = "net_alloc: [[1, 99]]\n";
  std::unique_ptr<Child> child_;
};

TEST_F(E2ePackage, ConsoleImportThenExportByTypedDialogue) {
  std::ofstream(dir_.path() / "pkg.json") << kPackage;
  ASSERT_EQ(Console("import", "pkg.json\n777\n"), 0) << child_->Err();
  EXPECT_EQ(child_->Out(), InitLines() +
                               "导入网络数据...\n请输入要导入的文件路径: "
                               "请输入网络所有者账号ID: 导入完成，请前往数据进行查看\n");
  EXPECT_EQ(Rows("SELECT CONCAT_WS('|',name,owner,title) FROM vantor.network ORDER BY name"),
            "B:1|777|<twenty>;B:2|777|twenty-one;");
  EXPECT_EQ(Rows("SELECT CONCAT_WS('|',serial,network,node_no,rev) FROM vantor.node "
                 "ORDER BY serial"),
            "E2E-1|B:1|2|3;E2E-2|B:2|1|0;");
  EXPECT_EQ(Rows("SELECT CONCAT_WS('|',macaddr,network,node) FROM vantor.device"), "e2e-m|B:1|2;");

  // One network, into the default folder beside the configuration; a node set stored past the
  // bounds (5,002 keys) is read whole and written with its defined keys.
  platform::Json big = {{"node_type", "0"}, {"node_name", "gate"}};
  for (int i = 0; i < 5000; ++i) big["k" + std::to_string(i)] = "v";
  db_->Exec("UPDATE vantor.node SET props='" + big.dump() + "' WHERE serial='E2E-1'");
  ASSERT_EQ(Console("export", "B:1\n777\n\n"), 0) << child_->Err();
  const fs::path one = dir_.path() / "export_data" / "1.json";
  EXPECT_EQ(child_->Out(), InitLines() +
                               "导出网络数据...\n请输入网络标识: 请输入网络所有者ID: "
                               "请输入导出文件存放目录: 导出完成，文件存放在'" +
                               one.string() + "'\n");
  const std::string text = ReadFile(one);
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(text.ends_with("\n}\n"));
  EXPECT_NE(text.find("\n    \"networks\": [\n        {\n            \"props\": {\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"title\": \"\\u003ctwenty\\u003e\""), std::string::npos) << text;
  const platform::Json pkg = platform::ParseJson(text);
  ASSERT_EQ(pkg["networks"].size(), 1u);
  EXPECT_EQ(pkg["networks"][0]["name"], "B:1");
  ASSERT_EQ(pkg["nodes"].size(), 1u);
  EXPECT_EQ(pkg["nodes"][0]["serial"], "E2E-1");
  EXPECT_EQ(pkg["nodes"][0]["props"]["node_name"], "gate");
  EXPECT_EQ(pkg["nodes"][0]["props"]["node_type"], "0");
  EXPECT_EQ(pkg["devices"][0]["macaddr"], "e2e-m");

  // All of the owner's networks, named by the owner, into a folder of the answer.
  ASSERT_EQ(Console("export", "\n777\nall\n"), 0) << child_->Err();
  const platform::Json all = platform::ParseJson(ReadFile(dir_.path() / "all" / "777.json"));
  EXPECT_EQ(all["networks"].size(), 2u);
  EXPECT_EQ(all["nodes"].size(), 2u);
}

TEST_F(E2ePackage, ConsoleFailuresEndWithStatusOne) {
  ASSERT_EQ(Console("import", "missing.json\n777\n"), 1);
  EXPECT_EQ(child_->Out(),
            InitLines() + "导入网络数据...\n请输入要导入的文件路径: 源文件出错: stat " +
                (dir_.path() / "missing.json").string() + ": No such file or directory\n");

  ASSERT_EQ(Console("export", "B:9\nnot-a-number\n"), 1);
  EXPECT_NE(child_->Err().find("HTTP/404 网络'B:9'不存在"), std::string::npos) << child_->Err();

  // A refused import stores nothing: the package's node is another owner's.
  db_->Exec(
      "INSERT INTO vantor.network (name,owner,title,created,updated) VALUES "
      "('B:50',1,'',1,1)");
  db_->Exec(
      "INSERT INTO vantor.node (network,node_no,serial,created,updated) VALUES "
      "('B:50',1,'E2E-2',1,1)");
  std::ofstream(dir_.path() / "pkg.json") << kPackage;
  ASSERT_EQ(Console("import", "pkg.json\n777\n"), 1);
  EXPECT_NE(child_->Err().find("HTTP/403"), std::string::npos) << child_->Err();
  EXPECT_EQ(Rows("SELECT name FROM vantor.network"), "B:50;");
  EXPECT_EQ(Rows("SELECT serial FROM vantor.node"), "E2E-2;");
}

// The console is the operator's tool: an owner past the bounds of outside packages (more
// records than a package from outside may carry, a set stored past its bounds) is exported whole
// and imported back whole. (The restore's refusal of such a package is a bounds test.)
TEST_F(E2ePackage, ConsoleCarriesAnOwnerPastThePackageBounds) {
  constexpr std::size_t kMaxRecords = 125000;
  auto service = Start("service", kRanges);  // creates the tables
  WaitServing(*service);
  platform::Json wide = platform::Json::object();
  for (int i = 100; i < 400; ++i) wide["k" + std::to_string(i)] = "v";
  db_->Exec(
      "INSERT INTO vantor.network (name,owner,title,props,created,updated) VALUES "
      "('B:60',777,'wide','" +
      wide.dump() + "',1,1)");
  db_->Exec(
      "INSERT INTO vantor.node (network,node_no,serial,props,created,updated) VALUES "
      "('B:60',1,'E2E-W','{\"node_type\":\"0\"}',1,1)");
  // With the network and its node, one record more than the bound.
  const std::size_t devices = kMaxRecords - 1;
  for (std::size_t at = 0; at < devices; at += 5000) {
    std::string sql =
        "INSERT INTO vantor.device (network,node,type,macaddr,ipaddr,extern,created,updated) "
        "VALUES ";
    for (std::size_t i = at; i < std::min(devices, at + 5000); ++i)
      sql += (i == at ? "('B:60',1,'usb','w-" : ",('B:60',1,'usb','w-") + std::to_string(i) +
             "','',0,1,1)";
    db_->Exec(sql);
  }

  ASSERT_EQ(Console("export", "B:60\n777\n\n"), 0) << child_->Err();
  const std::string text = ReadFile(dir_.path() / "export_data" / "60.json");
  std::size_t macs = 0;
  for (std::size_t at = 0; (at = text.find("\"macaddr\": \"w-", at)) != std::string::npos; ++at)
    ++macs;
  EXPECT_EQ(macs, devices);

  // Into an empty database.
  for (const char* table : {"device", "node", "network"})
    db_->Exec(std::string("DELETE FROM vantor.") + table);
  ASSERT_EQ(Console("import", "export_data/60.json\n778\n"), 0) << child_->Err();
  EXPECT_EQ(Rows("SELECT CONCAT_WS('|',name,owner,title,JSON_LENGTH(props)) FROM vantor.network"),
            "B:1|778|wide|300;");
  EXPECT_EQ(Rows("SELECT CONCAT_WS('|',serial,network) FROM vantor.node"), "E2E-W|B:1;");
  EXPECT_EQ(Rows("SELECT CONCAT_WS('|',network,COUNT(*)) FROM vantor.device GROUP BY network"),
            "B:1|" + std::to_string(devices) + ";");
}

TEST_F(E2ePackage, RestoreImportsForTheOwnerInAnyBase) {
  auto service = Start("service", kRanges);
  WaitServing(*service);
  const std::string admin = Login("c-admin")["data"]["token"];
  const std::string plain = Login("c-plain")["data"]["token"];
  const auto restore = [&](const std::string& token, const std::string& data,
                           const std::string& owner) {
    // An import is one transaction of many statements: more than a plain request's wait.
    return SendForm(port_, "POST", "/api/net/restore",
                    {{"t", token}, {"data", data}, {"owner", owner}}, std::chrono::seconds(60));
  };
  const platform::Json hex = restore(admin, kPackage, "0x10");
  ASSERT_EQ(hex["code"], 200) << hex.dump();
  EXPECT_EQ(Rows("SELECT CONCAT(name,'=',owner) FROM vantor.network ORDER BY name"),
            "B:1=16;B:2=16;");
  // The same serials are another owner's by now: refused, nothing added.
  EXPECT_EQ(restore(admin, kPackage, "010")["code"], 403);
  std::string second = kPackage;
  for (std::size_t at = 0; (at = second.find("E2E-", at)) != std::string::npos;)
    second.replace(at, 4, "E2F-");
  const platform::Json octal = restore(admin, second, "010");
  ASSERT_EQ(octal["code"], 200) << octal.dump();
  EXPECT_EQ(Rows("SELECT CONCAT(name,'=',owner) FROM vantor.network ORDER BY name"),
            "B:1=16;B:2=16;B:3=8;B:4=8;");

  EXPECT_EQ(restore(plain, kPackage, "8")["code"], 403);
  const platform::Json bad = restore(admin, "{\"nodes\":1}", "8");
  EXPECT_EQ(bad["code"], 400);
  EXPECT_EQ(bad["data"],
            "json: cannot unmarshal number into field backPackage.nodes of type array (arg: data)");
  EXPECT_EQ(bad["mesg"], "符合/api/net/xfer导出的格式");
  EXPECT_EQ(restore(admin, kPackage, "eight")["code"], 500);
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM vantor.network"), "4");
}

// A package imported where it came from, whose network still stands here at the same
// position: the copy is a new network and gets its location looked up as one.
TEST_F(E2ePackage, RestoredCopyOfAStandingNetworkIsLocated) {
  standin::ServeRegeo(central_, "geo-key");
  auto service = Start("service", std::string(kRanges) + "amap_key: geo-key\namap_addr: \"" +
                                      central_.BaseURL() + "\"\n");
  WaitServing(*service);
  const std::string admin = Login("c-admin")["data"]["token"];
  db_->Exec(
      "INSERT INTO vantor.network (name,owner,title,props,created,updated) VALUES "
      R"(('B:5',5,'source','{"latitude":"30.5","longitude":"120.25"}',1,1))");
  const std::string package =
      R"({"networks":[{"name":"B:5","title":"copy","owner":5,)"
      R"("props":{"latitude":"30.5","longitude":"120.25"},"country":"stale"}]})";
  const platform::Json got =
      SendForm(port_, "POST", "/api/net/restore", {{"t", admin}, {"data", package}, {"owner", "7"}},
               std::chrono::seconds(60));
  ASSERT_EQ(got["code"], 200) << got.dump();
  EXPECT_EQ(Rows("SELECT CONCAT_WS('|',name,owner,title,country,province,city,district) FROM "
                 "vantor.network ORDER BY name"),
            "B:5|5|source||||;B:6|7|copy|中国|P30.5|C120.25|D120.25,30.5;");
}

// Package content that would not fit its column is refused as content that does not decode,
// and nothing is stored.
TEST_F(E2ePackage, RestoreRefusesValuesTooLargeForTheirColumns) {
  auto service = Start("service", kRanges);
  WaitServing(*service);
  const std::string admin = Login("c-admin")["data"]["token"];
  const std::string net = R"({"name":"B:20","title":"t"})";
  struct Case {
    std::string data;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"networks":[)" + net + R"(],"nodes":[{"network":"B:20","serial":")" +
           std::string(10240, 'S') + R"(","props":{"node_type":"0"}}]})",
       "value of field node.serial is longer than 64 characters"},
      {R"({"networks":[)" + net + R"(],"devices":[{"network":"B:20","macaddr":")" +
           std::string(5000, 'm') + R"(","type":"usb"}]})",
       "value of field device.macaddr is longer than 64 characters"},
      {R"({"networks":[{"name":"B:20","title":")" + std::string(256, 't') + R"("}]})",
       "value of field network.title is longer than 255 characters"},
      {R"({"networks":[)" + net +
           R"(],"nodes":[{"network":"B:20","serial":"E2E-1","node_no":4294967296,)"
           R"("props":{"node_type":"0"}}]})",
       "value of field node.node_no is out of range"},
      {R"({"networks":[)" + net +
           R"(],"devices":[{"network":"B:20","macaddr":"m","type":"usb","extern":300}]})",
       "value of field device.extern is out of range"},
  };
  for (const Case& c : cases) {
    const platform::Json got = SendForm(port_, "POST", "/api/net/restore",
                                        {{"t", admin}, {"data", c.data}, {"owner", "7"}});
    EXPECT_EQ(got["code"], 400) << c.text << ": " << got.dump().substr(0, 300);
    EXPECT_EQ(got["mesg"], "符合/api/net/xfer导出的格式") << c.text;
    EXPECT_EQ(got["data"], c.text + " (arg: data)");
  }
  // Values at the bounds fit: 64 characters of three bytes each.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "序";
  const platform::Json fits =
      SendForm(port_, "POST", "/api/net/restore",
               {{"t", admin},
                {"data", R"({"networks":[)" + net + R"(],"nodes":[{"network":"B:20","serial":")" +
                             wide + R"(","props":{"node_type":"0"}}]})"},
                {"owner", "7"}},
               std::chrono::seconds(60));
  ASSERT_EQ(fits["code"], 200) << fits.dump();
  EXPECT_EQ(Rows("SELECT serial FROM vantor.node"), wide + ";");
  EXPECT_EQ(Rows("SELECT name FROM vantor.network"), "B:1;");
}

}  // namespace
