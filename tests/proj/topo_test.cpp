// Topologies built from node rows in the test schema: placement in any row order, unplaced
// nodes, device counts, the owner condition and undecodable properties; and the placement
// itself on lists in memory.
#include "proj/topo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "schema/schema.h"
#include "support/db/tabula_db.h"
#include "support/db/test_db.h"

namespace proj {
namespace {

constexpr std::int64_t kOwner = 13800000002;

// A list as text: "<node_no>/<level>/<devices>" per node, children in parentheses.
std::string Shape(const std::vector<Topo>& list) {
  std::string out;
  for (const Topo& t : list) {
    if (!out.empty()) out += ",";
    out +=
        std::to_string(t.NodeNo) + "/" + std::to_string(t.Level) + "/" + std::to_string(t.Devices);
    if (!t.Children.empty()) out += "(" + Shape(t.Children) + ")";
  }
  return out;
}

// The roots' shapes in byte order, for lists whose root order the database chooses.
std::string RootShapes(const std::vector<Topo>& list) {
  std::vector<std::string> roots;
  for (const Topo& t : list) roots.push_back(Shape({t}));
  std::sort(roots.begin(), roots.end());
  std::string out;
  for (const std::string& r : roots) out += (out.empty() ? "" : ",") + r;
  return out;
}

class TopoTest : public support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    for (const schema::File& f : schema::Files()) {
      for (std::string_view t : {"network", "node", "device"})
        if (f.name == "schema/" + std::string(t) + ".sql") db().Exec(f.text);
    }
    pool_ = support::OpenDb(address());
    db().Exec("INSERT INTO network (name,owner,created,updated) VALUES ('B:1'," +
              std::to_string(kOwner) + ",1,1),('B:2'," + std::to_string(kOwner) + ",1,1)");
  }
  void TearDown() override {
    pool_.reset();
    DbTest::TearDown();
  }

  // A node of network B:1; props is SQL (a quoted JSON text or NULL).
  void AddNode(std::int64_t no, std::int64_t parent, std::int64_t created,
               const std::string& props = "NULL", const std::string& net = "B:1") {
    db().Exec("INSERT INTO node (network,node_no,serial,parent,props,created,updated) VALUES ('" +
              net + "'," + std::to_string(no) + ",'SN-" + net + "-" + std::to_string(no) + "'," +
              std::to_string(parent) + "," + props + "," + std::to_string(created) + ",7)");
  }
  // count devices attached to node of network net.
  void AddDevices(std::int64_t node, int count, const std::string& net = "B:1") {
    for (int i = 0; i < count; ++i) {
      db().Exec("INSERT INTO device (network,node,type,macaddr,created,updated) VALUES ('" + net +
                "'," + std::to_string(node) + ",'net','" + net + "-" + std::to_string(node) + "-" +
                std::to_string(i) + "',1,1)");
    }
  }

  std::unique_ptr<tabula::DB> pool_;
};

TEST_F(TopoTest, PlacesNodesWhateverTheRowOrder) {
  struct Node {
    std::int64_t no, parent, created;
    int devices;
  };
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    std::string tree;
    std::string waif;
  };
  const std::vector<Case> cases = {
      {"no nodes", {}, "", ""},
      // Each row names a parent that comes after it.
      {"chain stored child first",
       {{1, 2, 10, 1}, {2, 3, 20, 0}, {3, 0, 30, 2}},
       "3/0/2(2/1/0(1/2/1))",
       ""},
      {"two roots", {{9, 0, 10, 0}, {4, 0, 20, 0}}, "4/0/0,9/0/0", ""},
      {"children sorted under their parent",
       {{1, 0, 10, 0}, {7, 1, 20, 0}, {5, 1, 30, 0}, {2, 1, 40, 0}},
       "1/0/0(2/1/0,5/1/0,7/1/0)",
       ""},
      // Unplaced: a cycle (counted), a missing parent, a parent that is not networked, and
      // not networked itself (never counted); newest first.
      {"unplaced nodes",
       {{1, 0, 10, 1}, {4, 5, 50, 3}, {5, 4, 40, 1}, {6, 99, 60, 0}, {7, 8, 70, 0}, {8, -1, 45, 2}},
       "1/0/1",
       "7/0/0,6/0/0,4/0/3,8/0/0,5/0/1"},
      // The number is taken to 16 bits, in the node and in the parent it names.
      {"16-bit numbers", {{1, 0, 10, 0}, {65538, 65537, 20, 1}}, "1/0/0(2/1/1)", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    db().Exec("DELETE FROM node");
    db().Exec("DELETE FROM device");
    for (const Node& n : k.nodes) {
      AddNode(n.no, n.parent, n.created);
      AddDevices(static_cast<std::uint16_t>(n.no), n.devices);
    }
    // Another network's node and devices under the same numbers never count.
    AddNode(1, 0, 1, "NULL", "B:2");
    AddDevices(1, 4, "B:2");
    const auto [tree, waif] = GetTopo("B:1", kOwner, *pool_);
    // The roots come in the order of the rows, whatever the server chose.
    std::string roots;
    for (const auto& row :
         db().Query("SELECT n.node_no,n.parent FROM node n JOIN network nt ON nt.name=n.network "
                    "WHERE nt.owner=" +
                    std::to_string(kOwner) + " AND n.network='B:1'")) {
      if (*row[1] == "0") roots += (roots.empty() ? "" : ",") + *row[0];
    }
    std::string treeRoots;
    for (const Topo& t : tree)
      treeRoots += (treeRoots.empty() ? "" : ",") + std::to_string(t.NodeNo);
    EXPECT_EQ(treeRoots, roots);
    EXPECT_EQ(RootShapes(tree), k.tree);
    EXPECT_EQ(Shape(waif), k.waif);
  }
}

TEST_F(TopoTest, RecordsAndTheOwnerCondition) {
  AddNode(1, 0, 1000, "'{\"node_name\":\"alpha\",\"undefined_key\":\"x\",\"ap_ver\":\"\"}'");
  AddNode(2, 1, 2000);
  const auto [tree, waif] = GetTopo("B:1", 0, *pool_);
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_TRUE(waif.empty());
  EXPECT_EQ(Len(tree[0]), 2u);
  EXPECT_EQ(tree[0].ToJson().dump(),
            "{\"props\":{\"node_name\":\"alpha\"},\"serial\":\"SN-B:1-1\",\"children\":[{"
            "\"props\":{},\"serial\":\"SN-B:1-2\",\"level\":1,\"parent\":1,\"devices\":0,"
            "\"created\":2000,\"updated\":7,\"node_no\":2}],\"level\":0,\"parent\":0,"
            "\"devices\":0,\"created\":1000,\"updated\":7,\"node_no\":1}");

  struct Case {
    std::string network;
    std::int64_t owner;
    std::size_t roots;
  };
  for (const Case& k : std::vector<Case>{
           {"B:1", kOwner, 1}, {"B:1", 0, 1}, {"B:1", kOwner + 1, 0}, {"B:404", 0, 0}}) {
    const auto [t, w] = GetTopo(k.network, static_cast<std::uint64_t>(k.owner), *pool_);
    EXPECT_EQ(t.size(), k.roots) << k.network << " " << k.owner;
    EXPECT_TRUE(w.empty());
  }
}

TEST_F(TopoTest, PropsThatAreNotAnObjectOfTextsFailTheWholeCall) {
  AddNode(1, 0, 1);
  for (const std::string props : {"'{\"node_name\":5}'", "'[1]'", "'\"text\"'"}) {
    db().Exec("UPDATE node SET props=" + props + " WHERE node_no=1");
    EXPECT_THROW(GetTopo("B:1", 0, *pool_), gavel::Failure) << props;
  }
  // A JSON null reads as no properties.
  db().Exec("UPDATE node SET props='null' WHERE node_no=1");
  EXPECT_EQ(GetTopo("B:1", 0, *pool_).first.size(), 1u);
}

TEST_F(TopoTest, DeviceCountOfOneNode) {
  AddDevices(3, 2);
  AddDevices(3, 1, "B:2");
  EXPECT_EQ(GetDeviceCount("B:1", 3, *pool_), 2);
  EXPECT_EQ(GetDeviceCount("B:2", 3, *pool_), 1);
  EXPECT_EQ(GetDeviceCount("B:1", 4, *pool_), 0);
}

Topo Numbered(std::uint16_t no, std::int64_t parent) {
  Topo t;
  t.NodeNo = no;
  t.Parent = parent;
  return t;
}

TEST(InsertNode, SearchesDepthFirstAndKeepsChildrenInOrder) {
  std::vector<Topo> list{Numbered(1, 0), Numbered(9, 0)};
  for (const Topo& n :
       {Numbered(5, 9), Numbered(2, 9), Numbered(7, 9), Numbered(3, 2), Numbered(4, 3)})
    EXPECT_FALSE(insertNode(list, n)) << n.NodeNo;
  EXPECT_EQ(Shape(list), "1/0/0,9/0/0(2/1/0(3/2/0(4/3/0)),5/1/0,7/1/0)");
  EXPECT_EQ(Len(list[1]), 6u);

  // No such parent: the node comes back, the list stays as it was.
  Topo orphan = Numbered(8, 6);
  orphan.Serial = "orphan";
  const std::optional<Topo> back = insertNode(list, orphan);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Serial, "orphan");
  EXPECT_EQ(back->Level, 0);
  EXPECT_EQ(Shape(list), "1/0/0,9/0/0(2/1/0(3/2/0(4/3/0)),5/1/0,7/1/0)");
}

}  // namespace
}  // namespace proj
