// A network's entities as the operation-log browser lists them, from telemetry rows in the
// test schema.
#include "hub/oplog.h"

#include <gtest/gtest.h>

#include <string>

#include "hub/fixture.h"

namespace hub {
namespace {

class OplogEntitiesTest : public testing::HubDbTest {
 protected:
  void SetUp() override { SetUpTables({"telemetry", "tv"}); }
  // Stores one numeric telemetry row; the value goes into val_n and val_s stays empty.
  void Row(const std::string& sn, const std::string& prop, std::int64_t val,
           const std::string& session) {
    db().Exec("INSERT INTO telemetry (sn,at,src,prop,val_s,val_n,scale,level,session) VALUES ('" +
              sn + "',0,'ap','" + prop + "',''," + std::to_string(val) + ",0,'F','" + session +
              "')");
  }
};

// A net_id row ties a serial to a network and its node_id rows supply the numbers, so the listing
// has to join the two by serial.
TEST_F(OplogEntitiesTest, NetworkNumberThenNodesByNumber) {
  // The network itself is listed as id 0 even before any telemetry exists.
  EXPECT_EQ(ToJson(oplogEntities(*pool_, "123")),
            platform::ParseJson(R"([{"name":"123","id":0,"root":0}])"));
  // SN-3 goes in before SN-1, so the expected order can't come from insertion.
  Row("SN-3", "net_id", 123, "");
  Row("SN-3", "node_id", 3, "");
  Row("SN-1", "net_id", 123, "");
  Row("SN-1", "node_id", 1, "");
  Row("SN-1", "node_id", 2, "boot:2");  // a second session: listed once more
  // Its node number is valid, but network 999 keeps it out.
  Row("SN-9", "net_id", 999, "");
  Row("SN-9", "node_id", 1, "");
  EXPECT_EQ(ToJson(oplogEntities(*pool_, "123")),
            platform::ParseJson(R"([{"name":"123","id":0,"root":0},)"
                                R"({"name":"SN-1","id":1,"root":0},)"
                                R"({"name":"SN-1","id":2,"root":0},)"
                                R"({"name":"SN-3","id":3,"root":0}])"));
}

}  // namespace
}  // namespace hub
