/*
 * Runs InitStore on an empty private schema and reads the outcome back from the server. InitStore
 * works through pool_, while db() prepares rows and queries information_schema, so the checks see
 * what the server stored rather than what the SQL files say. The tests cover the first creation in
 * detail, then a repeated run, a changed view and a refused statement.
 */
#include "schema/store.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/db/tabula_db.h"

namespace schema {
namespace {

// One line per schema file in walk order; a repeated run prints the same text even though its
// tables exist.
const char kInitLines[] =
    "init table: device.sql\ninit table: netstat.sql\ninit table: network.sql\n"
    "init table: node.sql\ninit table: stats_status.sql\ninit table: stats_traffic.sql\n"
    "init table: syslog.sql\ninit table: telemetry.sql\ninit table: tokens.sql\n"
    "init table: tv.sql\n";

class InitStoreTest : public support::DbTest {
 protected:
  // No table is loaded here, since creating them is the job under test.
  void SetUp() override {
    support::DbTest::SetUp();
    if (IsSkipped()) return;
    pool_ = support::OpenDb(address());
  }

  // Runs InitStore, returns what it printed.
  std::string Init() {
    ::testing::internal::CaptureStdout();
    // The capture has to end on a throw too: googletest allows one stdout capture at a time, so an
    // open one would break the next.
    try {
      InitStore(*pool_);
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return ::testing::internal::GetCapturedStdout();
  }

  // table -> "type" ("BASE TABLE" or "VIEW") of this test's schema.
  std::map<std::string, std::string> Tables() {
    std::map<std::string, std::string> out;
    // information_schema lists every schema the account can see; DATABASE() narrows it to this
    // connection's own.
    for (const support::Row& r :
         db().Query("SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE "
                    "TABLE_SCHEMA=DATABASE()")) {
      out[*r[0]] = *r[1];
    }
    return out;
  }

  std::unique_ptr<tabula::DB> pool_;
};

TEST_F(InitStoreTest, CreatesEveryTableAndTheView) {
  EXPECT_EQ(Init(), kInitLines);
  const std::map<std::string, std::string> want = {
      {"device", "BASE TABLE"},       {"netstat", "BASE TABLE"},
      {"network", "BASE TABLE"},      {"node", "BASE TABLE"},
      {"stats_status", "BASE TABLE"}, {"stats_traffic", "BASE TABLE"},
      {"syslog", "BASE TABLE"},       {"telemetry", "BASE TABLE"},
      {"tokens", "BASE TABLE"},       {"tv", "VIEW"}};
  EXPECT_EQ(Tables(), want);

  // Columns in their declared order.
  std::map<std::string, std::string> columns;
  // Without ORDINAL_POSITION the server could return columns in any order, and the joined lists
  // below would not be stable.
  for (const support::Row& r :
       db().Query("SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS WHERE "
                  "TABLE_SCHEMA=DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION")) {
    std::string& list = columns[*r[0]];
    list += (list.empty() ? "" : ",") + *r[1];
  }
  EXPECT_EQ(columns["device"], "id,network,node,type,macaddr,ipaddr,extern,created,updated");
  EXPECT_EQ(columns["netstat"], "name,stats,uptime,lastrpt,deleted,updated");
  EXPECT_EQ(columns["network"],
            "name,owner,title,props,country,province,city,district,created,updated");
  EXPECT_EQ(columns["node"],
            "id,network,node_no,serial,parent,setpar,props,root,rev,created,updated");
  EXPECT_EQ(columns["stats_status"], "id,netid,nodeid,sn,ver,prop,val,stats_date");
  EXPECT_EQ(columns["stats_traffic"], "id,sn,at,agg,rate_u,rate_d,chans,sids,created");
  EXPECT_EQ(columns["syslog"],
            "id,owner,net_id,net_name,node_no,node_name,node_sn,event,data,created");
  EXPECT_EQ(columns["telemetry"],
            "id,sn,at,src,prop,val_s,val_n,scale,level,session,created,updated");
  EXPECT_EQ(columns["tokens"], "id,app,ver,login,name,valid");
  EXPECT_EQ(columns["tv"], "sn,src,prop,val,session,created,updated");
}

TEST_F(InitStoreTest, EveryColumnCarriesItsComment) {
  Init();
  // The time-stamp columns the server fills are the only ones without a comment.
  const std::set<std::string> bare = {"netstat.updated", "stats_traffic.created", "syslog.created",
                                      "telemetry.created", "telemetry.updated"};
  std::map<std::string, std::string> comments;
  // The join leaves out the view, whose columns are listed in COLUMNS as well and would upset both
  // the comment check and the total.
  for (const support::Row& r : db().Query(
           "SELECT c.TABLE_NAME, c.COLUMN_NAME, c.COLUMN_COMMENT FROM information_schema.COLUMNS c"
           " JOIN information_schema.TABLES t ON t.TABLE_SCHEMA=c.TABLE_SCHEMA AND "
           "t.TABLE_NAME=c.TABLE_NAME WHERE c.TABLE_SCHEMA=DATABASE() AND "
           "t.TABLE_TYPE='BASE TABLE'")) {
    const std::string key = *r[0] + "." + *r[1];
    comments[key] = *r[2];
    // This works both ways: a missing comment fails, and so does a comment on a column listed as
    // bare.
    EXPECT_EQ(r[2]->empty(), bare.count(key) == 1) << key << ": '" << *r[2] << "'";
  }
  // The nine tables have 9+6+10+11+8+9+10+12+6 columns, in name order from device to tokens. A new
  // column changes this sum.
  EXPECT_EQ(comments.size(), 81u);
  // The texts arrive intact (multi-byte and full-width characters, in every character set).
  EXPECT_EQ(comments["device.extern"], "0=网内设备；1=外部设备");
  EXPECT_EQ(comments["node.parent"], "上级节点的设备编号（0表示根节点，-1表示未组网）");
  EXPECT_EQ(comments["syslog.data"], "关联数据");
  EXPECT_EQ(comments["tokens.login"], "用户标识（手机号）");
  EXPECT_EQ(comments["telemetry.scale"], "数字倍率，表示小数点左移位数（-1表示数据为字符串）");
  EXPECT_EQ(comments["network.province"], "身份");
}

TEST_F(InitStoreTest, TableOptionsKeysAndDefaults) {
  Init();
  std::map<std::string, std::string> options;
  for (const support::Row& r :
       db().Query("SELECT TABLE_NAME, ENGINE, TABLE_COLLATION, TABLE_COMMENT FROM "
                  "information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
                  "TABLE_TYPE='BASE TABLE'")) {
    options[*r[0]] = *r[1] + " " + *r[2] + " " + *r[3];
  }
  // The expected syslog collation is the schema's default, which depends on the server's setup, so
  // it is read rather than written out. The other tables checked here have a fixed collation.
  const std::string server_default = *db().Scalar(
      "SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE "
      "SCHEMA_NAME=DATABASE()");
  // The text ends in a space because the table comment after it is empty.
  EXPECT_EQ(options["device"], "InnoDB utf8mb4_unicode_520_ci ");
  EXPECT_EQ(options["stats_status"], "InnoDB utf8mb4_unicode_520_ci 统计聚合：运行状态统计");
  EXPECT_EQ(options["stats_traffic"], "InnoDB utf8mb4_unicode_520_ci 统计聚合：节点数据流");
  EXPECT_EQ(options["syslog"], "InnoDB " + server_default + " 设备日志");
  EXPECT_EQ(options["telemetry"], "InnoDB utf8mb4_unicode_520_ci 遥测数据记录");
  EXPECT_EQ(options["tokens"], "InnoDB utf8mb4_unicode_ci 访问令牌");

  std::map<std::string, std::string> keys;
  // SUB_PART is the length of a prefix key and NULL for a whole column. CONCAT with NULL gives
  // NULL, so IFNULL turns that part into an empty text: telemetry.session reads session(16), while
  // device.netnode reads network,node. SEQ_IN_INDEX keeps the columns in key order, which decides
  // which lookups an index can serve.
  for (const support::Row& r :
       db().Query("SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE, "
                  "GROUP_CONCAT(CONCAT(COLUMN_NAME, IFNULL(CONCAT('(', SUB_PART, ')'), '')) "
                  "ORDER BY SEQ_IN_INDEX) FROM information_schema.STATISTICS WHERE "
                  "TABLE_SCHEMA=DATABASE() GROUP BY TABLE_NAME, INDEX_NAME, NON_UNIQUE")) {
    keys[*r[0] + "." + *r[1]] = (*r[2] == "0" ? "unique " : "") + *r[3];
  }
  const std::map<std::string, std::string> want = {
      {"device.PRIMARY", "unique id"},
      {"device.mac", "unique macaddr"},
      {"device.netnode", "network,node"},
      {"netstat.PRIMARY", "unique name"},
      {"netstat.updated", "updated"},
      {"network.PRIMARY", "unique name"},
      {"network.owner", "owner"},
      {"node.PRIMARY", "unique id"},
      {"node.sn", "unique serial"},
      {"node.nid", "unique network,node_no"},
      {"node.root", "root"},
      {"stats_status.PRIMARY", "unique id"},
      {"stats_status.date_device", "unique sn,netid,nodeid,prop,stats_date,ver"},
      {"stats_traffic.PRIMARY", "unique id"},
      {"stats_traffic.sn_at", "sn,at"},
      {"stats_traffic.created", "created"},
      {"syslog.PRIMARY", "unique id"},
      {"telemetry.PRIMARY", "unique id"},
      {"telemetry.session", "session(16)"},
      {"telemetry.sn_upd", "sn,updated"},
      {"telemetry.updated", "updated"},
      {"telemetry.rec", "unique prop,sn,session,src"},
      {"tokens.PRIMARY", "unique id"},
  };
  // The whole maps are compared, so an extra index fails just like a missing one.
  EXPECT_EQ(keys, want);

  // Defaults as the writers rely on them.
  db().Exec("INSERT INTO node (network,node_no,serial,created,updated) VALUES ('n',1,'S',1,2)");
  // CONCAT_WS skips NULL arguments, so without IFNULL a NULL props would vanish from the text
  // instead of showing up. The -1 is the parent of a node that was given none.
  EXPECT_EQ(*db().Scalar("SELECT CONCAT_WS(',',parent,setpar,root,rev,IFNULL(props,'null')) "
                         "FROM node"),
            "-1,0,0,0,null");
  db().Exec("INSERT INTO netstat (name,uptime,lastrpt) VALUES ('n',1,2)");
  EXPECT_EQ(*db().Scalar("SELECT deleted FROM netstat"), "0");
  db().Exec("INSERT INTO network (name,owner,created,updated) VALUES ('n',1,1,2)");
  // CONCAT returns NULL if one argument is NULL, so the bare brackets prove that all five columns
  // default to an empty text, not to NULL.
  EXPECT_EQ(*db().Scalar("SELECT CONCAT('[',title,country,province,city,district,']') FROM "
                         "network"),
            "[]");
}

// The view decodes numbers by their scale and passes texts through.
TEST_F(InitStoreTest, ViewDecodesValues) {
  Init();
  // Scale 0 gives the number as it is, 2 moves the point two places so 1234 becomes 12.34, and -1
  // takes val_s instead. The rows share sn, src and session, so their props must differ to satisfy
  // the unique key rec.
  db().Exec(
      "INSERT INTO telemetry (sn,at,src,prop,val_s,val_n,scale,level,session) VALUES "
      "('a',0,'ap','n','',42,0,'F',''),('a',0,'ap','t','10.0.0.1',0,-1,'F',''),"
      "('a',0,'ap','neg','',-5,0,'F',''),('a',0,'ap','s','',1234,2,'F','')");
  std::map<std::string, std::string> val;
  for (const support::Row& r : db().Query("SELECT prop, val FROM tv")) val[*r[0]] = *r[1];
  EXPECT_EQ(val, (std::map<std::string, std::string>{
                     {"n", "42"}, {"t", "10.0.0.1"}, {"neg", "-5"}, {"s", "12.34"}}));
}

TEST_F(InitStoreTest, SecondRunCreatesNothingNew) {
  Init();
  // The row and the added column are markers: a table dropped and created again would lose them,
  // while the list of tables would look the same.
  db().Exec("INSERT INTO tokens (id,app,login,name,valid) VALUES (7,'app',1,'n',9)");
  db().Exec("ALTER TABLE device ADD COLUMN extra int NULL");
  const auto before = Tables();

  EXPECT_EQ(Init(), kInitLines);
  EXPECT_EQ(Tables(), before);
  EXPECT_EQ(*db().Scalar("SELECT COUNT(*) FROM tokens"), "1");
  // An existing table is left as it is.
  EXPECT_EQ(*db().Scalar("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE "
                         "TABLE_SCHEMA=DATABASE() AND TABLE_NAME='device' AND "
                         "COLUMN_NAME='extra'"),
            "1");
}

TEST_F(InitStoreTest, RebuildsTheView) {
  Init();
  // Tables are kept on a second run but the view is replaced, so a changed definition must not
  // survive it.
  db().Exec("CREATE OR REPLACE VIEW tv AS SELECT 1 AS one");
  Init();
  // Seven is the column count of the real view, from sn to updated; the replaced one had a single
  // column.
  EXPECT_EQ(*db().Scalar("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE "
                         "TABLE_SCHEMA=DATABASE() AND TABLE_NAME='tv'"),
            "7");
}

// A statement the server refuses ends the creation with its failure; the tables before it
// stay (the server commits each creation on its own).
TEST_F(InitStoreTest, RefusedStatementRaises) {
  db().Exec("CREATE TABLE tv (x int)");  // the view cannot replace a table
  ::testing::internal::CaptureStdout();
  // InitStore is called directly because Init throws away the captured text on a failure, and this
  // test needs it.
  EXPECT_THROW(InitStore(*pool_), tabula::SqlFailure);
  // Even the line for tv.sql is there, as it is printed before its statement is sent.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kInitLines);
  // Nine tables were created before the failure, and the tenth entry is the tv table made above.
  EXPECT_EQ(Tables().size(), 10u);
  EXPECT_EQ(Tables()["tv"], "BASE TABLE");
}

}  // namespace
}  // namespace schema
