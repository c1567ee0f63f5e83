/*
 * Exercises the network store on a test database: numbering, saving, listing, deleting, cover
 * files and keys. The fixture loads three tables and gives each store a database handle, an event
 * relay with a recording connection, a geocoder aimed at a local server and a directory of its
 * own. Most tests change state through a store and then read it back through the test's own
 * session, so they see what was committed. Effects outside the database, such as events, evictions
 * and file moves, are checked to follow the commit and to be absent after a failure. Two stores on
 * one schema play two servers.
 */
#include "network/network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "schema/schema.h"
#include "support/db/tabula_db.h"
#include "support/db/test_db.h"
#include "support/standin/standin.h"
#include "tiller/reply.h"

namespace network {
namespace {

namespace fs = std::filesystem;

constexpr char kGeoKey[] = "geo-key";
// The creation lock's name, as the store computes it.
constexpr char kLock[] = "LEFT(CONCAT('net_alloc.',DATABASE()),64)";

// Keeps a copy of each frame's text for the tests to read. The mutex lets frames arrive on one
// thread while another reads, and Got returns a copy so the caller holds no lock.
class FakeConn : public nimbus::Connection {
 public:
  std::string RemoteAddr() const override { return "127.0.0.1:9"; }
  bool Write(nimbus::Frame frame) override {
    std::lock_guard lock(mu_);
    got_.push_back(*frame);
    return true;
  }
  void Close() override {}
  std::vector<std::string> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> got_;
};

nimbus::Prop Props(nimbus::Prop::Map m) { return nimbus::Prop(std::move(m)); }

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the text is in the file when the
  // function returns.
  std::ofstream(p) << text;
}
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The reply code a call raises, 0 when it raises none.
template <typename F>
std::int64_t ReplyCode(F&& f) {
  // Other exceptions pass through and fail the test, so a 0 means that the call really finished.
  try {
    f();
  } catch (const tiller::Reply& r) {
    return r.Code;
  }
  return 0;
}

// Stores made here point at geo_, relay_ and handle_ and call back into the fixture, so they must
// be gone before it is; the tests keep them as locals.
class NetworkTest : public support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip or fatal failure in the base SetUp ends that function alone, so it has to be asked
    // for here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const schema::File& f : schema::Files())
      if (f.name == "schema/network.sql" || f.name == "schema/netstat.sql" ||
          f.name == "schema/node.sql")
        db().Exec(f.text);
    // A handle apart from db(), so the store's transactions and locks are not those of the test's
    // session.
    handle_ = support::OpenDb(address());
    relay_.Subscribe(gateway_, {"kestrel"});
    standin::ServeRegeo(geo_server_, kGeoKey);
    // Named after the schema, so runs on different schemas do not share files.
    store_dir_ = fs::temp_directory_path() / ("vantor-" + schema());
    fs::create_directories(store_dir_);
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw, and the base TearDown still runs.
    std::error_code ec;
    fs::remove_all(store_dir_, ec);
    DbTest::TearDown();
  }

  // The one master key sits in slot 0x0a, the slot that the first two digits of ident name. Tests
  // change the returned settings before they build a store.
  Settings Base(std::vector<Range> ranges) {
    Settings s;
    s.ranges = std::move(ranges);
    s.ident = "0a5f";
    s.keys = nimbus::IDManager({{0x0a, "master key of slot 10"}});
    s.store = store_dir_;
    s.geocoder = &geo_;
    s.deleted = [this](const std::string& name) { evicted_.push_back(name); };
    return s;
  }
  std::unique_ptr<Store> MakeStore(std::vector<Range> ranges = {{10000, 19999}}) {
    return std::make_unique<Store>(*handle_, relay_, Base(std::move(ranges)));
  }
  // Creates a network for owner 7 and returns its name.
  std::string Create(Store& store, nimbus::Prop props = {}, std::string title = "") {
    network rec;
    // A name without a number asks for a new network; Save writes the name it allots back into the
    // record.
    rec.Name = "B:";
    rec.Owner = 7;
    rec.Title = std::move(title);
    rec.Props = std::move(props);
    store.Save(rec, loc_);
    return rec.Name;
  }
  // A NULL column reads as "NULL" and a missing row as "", so a removed property can be told from
  // a missing network.
  std::string Col(const std::string& name, const std::string& col) {
    return db()
        .Scalar("SELECT IFNULL(" + col + ",'NULL') FROM network WHERE name='" + name + "'")
        .value_or("");
  }

  std::unique_ptr<tabula::DB> handle_;
  nimbus::Dispatcher relay_;
  std::shared_ptr<FakeConn> gateway_ = std::make_shared<FakeConn>();
  standin::Server geo_server_;
  // Declared after geo_server_, because its initialiser needs the server's address.
  Geocoder geo_{geo_server_.BaseURL(), kGeoKey};
  fs::path store_dir_;
  std::vector<std::string> evicted_;
  const nimbus::Localizer loc_{"zh-Hans"};
};

// The next number is one above the highest in the range, or the range's first if it has none; past
// the end, the next range is tried. With 10000 and 10002 taken in 10000 to 10002, the candidate
// 10003 is too high, so 20000 follows and the gap at 10001 stays. In 5 to 9, the existing 3 and 20
// lie outside and do not count, so 5 is given.
TEST_F(NetworkTest, AllocationTable) {
  struct Case {
    std::vector<Range> ranges;
    std::vector<std::string> existing;
    std::string next;  // "" : 507
  };
  const Case cases[] = {
      {{{10000, 10002}, {20000, 29999}}, {"B:10000", "B:10002"}, "B:20000"},
      {{{10000, 10002}, {20000, 29999}}, {"B:10000", "B:10002", "B:20000"}, "B:20001"},
      {{{10000, 10002}}, {"B:10000", "B:10001", "B:10002"}, ""},
      {{{0, 100}, {200, 300}}, {}, ""},  // candidate 0 stops at once
      {{{5, 9}}, {"B:3", "B:20"}, "B:5"},
      {{{5, 9}}, {"B:7"}, "B:8"},  // numbers below the maximum are not reused
      {{}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing.size());
    db().Exec("DELETE FROM network");
    for (const std::string& name : c.existing)
      db().Exec("INSERT INTO network (name,owner,created,updated) VALUES ('" + name + "',1,1,1)");
    auto store = MakeStore(c.ranges);
    std::string name;
    const std::int64_t code = ReplyCode([&] { name = Create(*store); });
    // The lock must be free after a refusal with 507 as well as after a success, or the next
    // creation would wait for it.
    EXPECT_EQ(db().Scalar("SELECT IS_FREE_LOCK(" + std::string(kLock) + ")"), "1");
    if (c.next.empty()) {
      EXPECT_EQ(code, 507);
      EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM network"), std::to_string(c.existing.size()));
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(name, c.next);
    }
  }
}

TEST_F(NetworkTest, CreationStoresRowAndPublishesOnlyAfterCommit) {
  auto store = MakeStore();
  // In the caller's transaction that then fails: no row, no event.
  network rec;
  rec.Name = "B:";
  rec.Owner = 7;
  // addNetwork does its work inside the caller's transaction and leaves the event in work. The
  // throw then rolls the row back, and the queued event must go with it.
  EXPECT_THROW(store->Transact([&](tabula::Tx& tx, TxWork& work) {
    store->addNetwork(rec, tx, loc_, work, std::nullopt);
    throw std::runtime_error("a later step of the import failed");
  }),
               std::runtime_error);
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM network"), "0");
  EXPECT_EQ(db().Scalar("SELECT IS_FREE_LOCK(" + std::string(kLock) + ")"), "1");
  EXPECT_TRUE(gateway_->Got().empty());

  const std::string name = Create(*store, {}, "home");
  EXPECT_EQ(name, "B:10000");
  EXPECT_EQ(Col(name, "props"), "{}");
  EXPECT_EQ(Col(name, "title"), "home");
  EXPECT_EQ(Col(name, "owner"), "7");
  EXPECT_EQ(Col(name, "created"), Col(name, "updated"));
  EXPECT_EQ(Col(name, "city"), "");
  // Just the second creation's event: the one rolled back above left none behind, not even late.
  ASSERT_EQ(gateway_->Got().size(), 1u);
  const platform::Json event = platform::ParseJson(gateway_->Got()[0]);
  const std::string key = store->authKey(name);
  // 512 hex digits are 256 bytes of key.
  EXPECT_EQ(key.size(), 512u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The time comes from the running clock, so the expected event borrows it, and the line after
  // checks that it is set.
  EXPECT_EQ(event.dump(),
            platform::Json({{"data", {{"action", "create"}, {"authkey", key}, {"network", name}}},
                            {"chan", "kestrel"},
                            {"subj", "network"},
                            {"net", ""},
                            {"time", event["time"]}})
                .dump());
  EXPECT_GT(event["time"].get<std::int64_t>(), 0);
}

// Creations take turns on a lock of the database, also between processes: the test's own
// session plays another server in the middle of a creation. A creation that waits for its
// geocoder holds nothing: other creations and edits go on meanwhile.
TEST_F(NetworkTest, CreationsTakeTurnsOnlyOverTheNumber) {
  db().Exec("INSERT INTO network (name,owner,created,updated) VALUES ('B:100',1,1,1)");
  // Two stores share no state in memory, so just the database lock can keep their numbers apart.
  auto first = MakeStore({{100, 199}});
  auto second = MakeStore({{100, 199}});
  // A failure in a thread is kept as the name it returns.
  const auto create = [&](Store& store, nimbus::Prop props) {
    // An exception that left the thread's function would end the whole test program.
    try {
      return Create(store, std::move(props));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  // The pattern matches from the start of the statement, so this query, which starts with SELECT
  // COUNT, does not count itself.
  const auto waitingFor = [&](const std::string& like) {
    return db().Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB='" + schema() +
                       "' AND INFO LIKE '" + like + "'");
  };
  // A timeout of 0 fails at once instead of waiting. A named lock belongs to its session, so the
  // release below must go through db() too.
  ASSERT_EQ(db().Scalar("SELECT GET_LOCK(" + std::string(kLock) + ",0)"), "1");
  std::string a, b;
  {
    // Both threads are joined at the end of the block, so a and b may be read after it without a
    // lock.
    std::jthread ta([&] { a = create(*first, {}); });
    std::jthread tb([&] { b = create(*second, {}); });
    // Waits up to about 5 seconds, 1000 rounds of 5 ms, until both creations are blocked on the
    // lock.
    for (int i = 0; i < 1000 && waitingFor("SELECT GET_LOCK%") != "2"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(waitingFor("SELECT GET_LOCK%"), "2");
    // Number 101 is taken while both wait. They must look for the highest number after they get
    // the lock: a number chosen before it would be 101 again. Which of the two gets 102 is open,
    // so the names are compared as a set.
    db().Exec("INSERT INTO network (name,owner,created,updated) VALUES ('B:101',1,1,1)");
    db().Scalar("SELECT RELEASE_LOCK(" + std::string(kLock) + ")");
  }
  EXPECT_EQ(std::set<std::string>({a, b}), std::set<std::string>({"B:102", "B:103"}));

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> lookups{0};
  // Holds the answer until the test releases it. The answer has no regeocode, so the lookup fails
  // and the network is saved without a location.
  geo_server_.Route("GET", "/v3/geocode/regeo", [&](const standin::Recorded&) {
    ++lookups;
    released.wait();
    return standin::Answer{200, "", {}, R"({"status":"1","info":"OK"})"};
  });
  std::string located;
  {
    std::jthread tl([&] {
      located = create(*first, Props({{"latitude", "1"}, {"longitude", "2"}}));
    });
    // Declared after the thread, so it is destroyed first: it releases the lookup, and then the
    // thread can be joined. The other way round, the join would wait for ever, also when the block
    // is left by an exception.
    const struct Open {
      std::promise<void>& p;
      ~Open() { p.set_value(); }
    } open{release};
    while (lookups.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The creation that hangs in its lookup has drawn no number yet, so this one gets 104 and the
    // hanging one later gets 105.
    EXPECT_EQ(create(*second, {}), "B:104");
    network edit;
    edit.Name = "B:100";
    edit.Title = "edited";
    // Goes through the same store whose creation is waiting, so the store may hold no lock of its
    // own during a lookup either.
    first->Save(edit, loc_);
    EXPECT_EQ(Col("B:100", "title"), "edited");
  }
  EXPECT_EQ(located, "B:105");
  EXPECT_EQ(db().Scalar("SELECT IS_FREE_LOCK(" + std::string(kLock) + ")"), "1");

  // Many creations at once through two stores, from an empty range.
  std::mutex mu;
  std::set<std::string> names;
  {
    auto other = MakeStore({{1000, 1999}});
    auto store = MakeStore({{1000, 1999}});
    // Declared after the stores, so the threads are joined before the stores they use are
    // destroyed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) {
          const std::string name = create(t % 2 == 0 ? *store : *other, {});
          std::lock_guard lock(mu);
          names.insert(name);
        }
      });
  }
  // Six threads make three networks each. 18 distinct names that run from 1000 to 1017 mean no
  // number twice and none skipped; all have four digits, so text order is number order here.
  EXPECT_EQ(names.size(), 18u);
  EXPECT_EQ(*names.begin(), "B:1000");
  EXPECT_EQ(*names.rbegin(), "B:1017");
}

TEST_F(NetworkTest, LocationOnCreation) {
  auto store = MakeStore();
  // The position is complete, so one lookup is made. The half position below makes none, and the
  // count stays at 1.
  const std::string located = Create(*store, Props({{"latitude", "39.9"}, {"longitude", "116.4"}}));
  EXPECT_EQ(Col(located, "CONCAT_WS('|',country,province,city,district)"),
            "中国|P39.9|C116.4|D116.4,39.9");
  EXPECT_EQ(geo_server_.RequestCount(), 1u);
  const std::string half = Create(*store, Props({{"latitude", "39.9"}}));
  EXPECT_EQ(geo_server_.RequestCount(), 1u);
  // CONCAT_WS leaves NULLs out, so three bars show four empty texts and not NULL columns.
  EXPECT_EQ(Col(half, "CONCAT_WS('|',country,province,city,district)"), "|||");
  // A failed lookup saves the network without location.
  geo_server_.Route("GET", "/v3/geocode/regeo",
                    standin::Answer{200, "", {}, R"({"status":"0","info":"INVALID"})"});
  const std::string failed = Create(*store, Props({{"latitude", "1"}, {"longitude", "2"}}));
  EXPECT_EQ(Col(failed, "CONCAT_WS('|',country,province,city,district)"), "|||");
  EXPECT_EQ(Col(failed, "JSON_VALUE(props,'$.latitude')"), "1");
}

// Columns appear in a fixed order, and just those the record carries; updated is added when there
// is something to write. The count takes in the name: four location parts, props, owner, title,
// updated and name make 9.
TEST(UpdateStatementTest, SetOrder) {
  network owner_title;
  owner_title.Name = "B:1";
  owner_title.Owner = 7;
  owner_title.Title = "t";
  network all = owner_title;
  all.Props = Props({{"a", "1"}});
  network bare;
  bare.Name = "B:1";
  network props_only = bare;
  // Makes a map that is present but empty. That counts as carrying properties and gives a
  // statement, while the bare record, with no map, gives an empty one.
  props_only.Props.Create();
  struct Case {
    network rec;
    std::optional<Location> where;
    std::string sql;
    std::size_t args;
  };
  const Case cases[] = {
      {owner_title, {}, "UPDATE network SET owner=?,title=?,updated=? WHERE name=?", 4},
      {all, Location{"c", "p", "ci", "d"},
       "UPDATE network SET country=?,province=?,city=?,district=?,props=?,owner=?,title=?,"
       "updated=? WHERE name=?",
       9},
      {props_only, {}, "UPDATE network SET props=?,updated=? WHERE name=?", 3},
      {bare, {}, "", 0},
  };
  for (const Case& c : cases) {
    const Statement st = updateStatement(c.rec, c.where, 5);
    EXPECT_EQ(st.sql, c.sql);
    EXPECT_EQ(st.args.size(), c.args);
  }
}

// Properties are merged into the stored ones: an empty value removes its key, and keys not sent,
// such as image here, stay.
TEST_F(NetworkTest, UpdateMergesPropertiesAndLocatesOnlyOnAMove) {
  auto store = MakeStore();
  const std::string name = Create(
      *store,
      Props({{"a", "1"}, {"image", "cover.jpg"}, {"latitude", "39.9"}, {"longitude", "116.4"}}));
  EXPECT_EQ(geo_server_.RequestCount(), 1u);

  network rec;
  rec.Name = name;
  // Values are tidied before they are stored: " 2,3 " loses its outer spaces and its comma becomes
  // the full-width one.
  rec.Props = Props({{"a", ""}, {"b", " 2,3 "}, {"latitude", "39.9"}, {"longitude", "116.4"}});
  store->Save(rec, loc_);
  EXPECT_EQ(geo_server_.RequestCount(), 1u);  // same position: no lookup
  EXPECT_EQ(Col(name, "props"),
            R"({"b":"2，3","image":"cover.jpg","latitude":"39.9","longitude":"116.4"})");
  // Save writes the tidied values back into the record, but keeps the emptied key there although
  // the row has lost it.
  EXPECT_EQ(rec.Props.Get("b"), "2，3");
  EXPECT_TRUE(rec.Props.Has("a"));

  rec.Props = Props({{"latitude", "39.9"}, {"longitude", "116.5"}});
  store->Save(rec, loc_);
  // The longitude alone has changed, from 116.4 to 116.5, and that is enough for a second lookup.
  EXPECT_EQ(geo_server_.RequestCount(), 2u);
  EXPECT_EQ(Col(name, "city"), "C116.5");

  // Nothing carried: nothing written. Owner and title: both, and updated.
  db().Exec("UPDATE network SET updated=1 WHERE name='" + name + "'");
  // updated was set back to 1 first, so a write of any kind would show in it.
  network bare;
  bare.Name = name;
  store->Save(bare, loc_);
  EXPECT_EQ(Col(name, "updated"), "1");
  network edit;
  edit.Name = name;
  edit.Owner = 9;
  edit.Title = "renamed";
  store->Save(edit, loc_);
  EXPECT_EQ(Col(name, "CONCAT_WS('|',owner,title,updated>1)"), "9|renamed|1");
  EXPECT_EQ(Col(name, "JSON_VALUE(props,'$.longitude')"), "116.5");
  // A missing network is no failure.
  edit.Name = "B:1";
  EXPECT_NO_THROW(store->Save(edit, loc_));
  network empty_name;
  EXPECT_THROW(store->Save(empty_name, loc_), gavel::Failure);
}

TEST_F(NetworkTest, ListPagesFiltersAndCounts) {
  const std::vector<std::string> names = {"B:10086", "B:21008"};
  // Row i has created i, and odd rows have the title "odd" and owner 2. Rows 1 and 2 both have
  // 1008 somewhere in their names, which the name filter below looks for.
  for (int i = 1; i <= 25; ++i) {
    const std::string name = i <= 2 ? names[i - 1] : "B:" + std::to_string(30000 + i);
    const std::string props = i == 3 ? "'[1]'" : i == 4 ? "NULL" : "'{\"k\":\"v\"}'";
    db().Exec("INSERT INTO network (name,owner,title,props,created,updated) VALUES ('" + name +
              "'," + std::to_string(i % 2 + 1) + ",'" + (i % 2 ? "odd" : "even") + "'," + props +
              "," + std::to_string(i) + "," + std::to_string(i) + ")");
  }
  auto store = MakeStore();
  struct Case {
    std::int64_t page, limit;
    network filter;
    std::int64_t total;
    std::vector<std::int64_t> created;  // of the rows, in order
  };
  network by_name;
  by_name.Name = "1008";
  network pattern;  // "_" matches any one character
  pattern.Title = "o_d";
  pattern.Owner = 2;
  // Rows come newest first and the total ignores paging: page 2 of 10 skips 25 to 16 and gives 15
  // to 6, and page 4 is empty with the total still 25. Page 0 is taken as the first page. The
  // pattern matches the 13 odd rows, whatever the limit of 2.
  const Case cases[] = {
      {2, 10, {}, 25, {15, 14, 13, 12, 11, 10, 9, 8, 7, 6}},
      {3, 10, {}, 25, {5, 4, 3, 2, 1}},
      {0, 10, by_name, 2, {2, 1}},
      {1, 2, pattern, 13, {25, 23}},
      {4, 10, {}, 25, {}},
  };
  for (const Case& c : cases) {
    const auto [total, list] = store->findNetworks(c.page, c.limit, c.filter);
    EXPECT_EQ(total, c.total);
    std::vector<std::int64_t> created;
    for (const network& n : list) created.push_back(n.Created);
    EXPECT_EQ(created, c.created);
  }
  // A limit of 0 means no limit: all 25 rows come back.
  const auto [all_total, all] = store->findNetworks(0, 0, {});
  ASSERT_EQ(all.size(), 25u);
  const network& last = all.back();  // created 1
  EXPECT_EQ(last.Name, "B:10086");
  EXPECT_EQ(last.Owner, 2u);
  EXPECT_EQ(ToJson(last).dump(),
            R"({"props":{"k":"v"},"name":"B:10086","title":"odd","country":"","province":"",)"
            R"("city":"","district":"","owner":2,"created":1,"updated":1})");
  // With the newest first, index 21 is the row created as 25 - 21 = 4.
  EXPECT_EQ(all[21].Props.Size(), 0u);  // created 4: NULL
  EXPECT_EQ(all[22].Props.Size(), 0u);  // created 3: not a map of texts
  EXPECT_EQ(ToJson(netList{{last}, 25}).dump().substr(0, 9), R"({"list":[)");
  EXPECT_EQ(store->networkCount(pattern), 13);
}

TEST_F(NetworkTest, DeleteEvictsAndRemovesTheCoverAfterCommit) {
  auto store = MakeStore();
  const std::string name = Create(*store);
  const std::string keep = Create(*store);
  db().Exec("INSERT INTO netstat (name,uptime,lastrpt) VALUES ('" + name + "',0,0)");
  WriteFile(store_dir_ / "res" / name / "cover.jpg", "img");
  bool gone_at_eviction = false;
  Settings s = Base({{10000, 19999}});
  // Takes the place of the fixture's hook. It looks the network up at the moment of the call, so
  // an eviction before the commit would still find the owner.
  s.deleted = [&](const std::string& n) {
    evicted_.push_back(n);
    gone_at_eviction = !store->OwnerOf(n).has_value();  // another connection: committed state
  };
  Store deleting(*handle_, relay_, std::move(s));
  deleting.Delete(name);
  EXPECT_EQ(evicted_, std::vector<std::string>{name});
  EXPECT_TRUE(gone_at_eviction);
  // The statistics row is kept and marked, unlike the network's own row, which is removed.
  EXPECT_EQ(db().Scalar("SELECT deleted FROM netstat WHERE name='" + name + "'"), "1");
  EXPECT_FALSE(fs::exists(store_dir_ / "res" / name / "cover.jpg"));
  EXPECT_TRUE(fs::exists(store_dir_ / "res" / name));
  EXPECT_EQ(store->OwnerOf(keep), 7u);

  // KeysSince takes rows updated strictly after its argument: 5 is listed for 4 but not for 5.
  db().Exec("UPDATE network SET updated=5 WHERE name='" + keep + "'");
  EXPECT_EQ(store->KeysSince(4).dump(),
            platform::Json::array({{{"name", keep}, {"key", store->authKey(keep)}}}).dump());
  EXPECT_EQ(store->KeysSince(5).size(), 0u);
}

// The owner's lookup is a function passed in, so the first three checks need no rows: the owner
// passes, another user gets 403 and an unknown network 404.
TEST_F(NetworkTest, OwnerAndEmptinessChecks) {
  const OwnerLookup owners = [](const std::string& n) -> std::optional<std::uint64_t> {
    if (n == "B:1") return 7;
    return std::nullopt;
  };
  EXPECT_EQ(ReplyCode([&] { checkAuth("B:1", 7, owners, loc_); }), 0);
  EXPECT_EQ(ReplyCode([&] { checkAuth("B:1", 8, owners, loc_); }), 403);
  EXPECT_EQ(ReplyCode([&] { checkAuth("B:2", 7, owners, loc_); }), 404);

  auto store = MakeStore();
  // No network B:1 exists here and the check still passes: it looks at nodes, not at the network's
  // row.
  EXPECT_EQ(ReplyCode([&] { store->checkNetEmptyness("B:1", loc_); }), 0);
  db().Exec(
      "INSERT INTO node (network,node_no,serial,created,updated) VALUES ('B:1',1,'X-2401-1',1,1)");
  EXPECT_EQ(ReplyCode([&] { store->checkNetEmptyness("B:1", loc_); }), 412);
}

// TakeCover splits an edit into a file operation and the text to store. A path becomes "cover.jpg"
// in the properties, with the path kept in upload; a blank value asks for removal and is left as
// it was.
TEST(CoverTest, TakeCover) {
  struct Case {
    nimbus::Prop::Map props;
    Cover::Op op;
    std::string upload, image_after;
  };
  const Case cases[] = {
      {{{"image", "up/a.jpg"}}, Cover::Op::kMove, "up/a.jpg", "cover.jpg"},
      {{{"image", ""}}, Cover::Op::kRemove, "", ""},
      {{{"image", " \t"}}, Cover::Op::kRemove, "", " \t"},
      {{{"x", "1"}}, Cover::Op::kNone, "", ""},
  };
  for (const Case& c : cases) {
    // A copy, because TakeCover changes the properties it is given.
    nimbus::Prop p(c.props);
    const Cover cover = TakeCover(p);
    EXPECT_EQ(cover.op, c.op);
    EXPECT_EQ(cover.upload, c.upload);
    EXPECT_EQ(p.Get("image"), c.image_after);
  }
}

TEST_F(NetworkTest, CoverImagesStayInsideTheStoreAndMoveAfterCommit) {
  auto store = MakeStore();
  // Lies beside the store directory, so one ".." from the store reaches it. TearDown does not
  // remove it, so the test does.
  const fs::path outside = store_dir_.parent_path() / ("outside-" + schema() + ".jpg");
  WriteFile(outside, "secret");
  fs::create_directories(store_dir_ / "up");
  // The link lies inside the store but its target does not, so a check of the path's text alone
  // would let it through.
  fs::create_symlink(outside, store_dir_ / "up" / "link.jpg");
  WriteFile(store_dir_ / "up" / "a.jpg", "A");
  WriteFile(store_dir_ / "up" / "b.jpg", "B");
  const std::string rel_out = "../" + outside.filename().string();
  const struct {
    std::string upload;
    bool moved;
  } cases[] = {
      {rel_out, false},
      {"up/../" + rel_out, false},
      {"up/link.jpg", false},
      {"up/missing.jpg", false},
      {"up/a.jpg", true},
      {"/up/b.jpg", true},  // taken relative to the store, replacing the cover
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upload);
    EXPECT_EQ(store->uploadResources("B:1", c.upload), c.moved);
  }
  // Both good uploads went to one network: the second, B, has replaced A.
  EXPECT_EQ(ReadFile(store_dir_ / "res" / "B:1" / "cover.jpg"), "B");
  EXPECT_EQ(ReadFile(outside), "secret");
  EXPECT_FALSE(store->uploadResources("..", "up/a.jpg"));
  fs::remove(outside);

  // A creation that fails moves nothing; a committed one moves the file.
  WriteFile(store_dir_ / "up" / "c.jpg", "C");
  nimbus::Prop props = Props({{"image", "up/c.jpg"}});
  network rec;
  rec.Name = "B:";
  rec.Owner = 7;
  rec.Props = props;
  // Changes rec.Props to the final "cover.jpg" before any file has moved; the cover keeps the
  // upload's path for the move after the commit.
  const Cover cover = TakeCover(rec.Props);
  // Without ranges there is no number to give, so each creation here ends in 507.
  auto full = MakeStore({});
  EXPECT_EQ(ReplyCode([&] { full->Save(rec, loc_, cover); }), 507);
  EXPECT_TRUE(fs::exists(store_dir_ / "up" / "c.jpg"));
  // Set again, so that this Save is a creation whatever the failed one left in the name.
  rec.Name = "B:";
  store->Save(rec, loc_, cover);
  EXPECT_EQ(ReadFile(store_dir_ / "res" / rec.Name / "cover.jpg"), "C");
  EXPECT_EQ(Col(rec.Name, "JSON_VALUE(props,'$.image')"), "cover.jpg");

  // A bulk edit whose second line fails removes no cover of the first.
  network drop;
  drop.Name = rec.Name;
  drop.Props = Props({{"image", ""}});
  network broken;
  // The space in the key makes this line fail, after the valid removal before it in the list.
  broken.Name = rec.Name;
  broken.Props = Props({{"bad key", "1"}});
  std::vector<std::pair<network, Cover>> edits{{drop, TakeCover(drop.Props)}, {broken, {}}};
  // All lines share one transaction: the failure also undoes the first line's change, and its
  // cover file is not touched.
  EXPECT_THROW(store->UpdateAll(edits), gavel::Failure);
  EXPECT_TRUE(fs::exists(store_dir_ / "res" / rec.Name / "cover.jpg"));
  EXPECT_EQ(Col(rec.Name, "JSON_VALUE(props,'$.image')"), "cover.jpg");
  // Without the failing line, the same removal goes through, so it was the second line that held
  // it back.
  edits.pop_back();
  store->UpdateAll(edits);
  EXPECT_FALSE(fs::exists(store_dir_ / "res" / rec.Name / "cover.jpg"));
  // NULL here means that the key is gone from the properties, not stored as an empty text.
  EXPECT_EQ(Col(rec.Name, "JSON_VALUE(props,'$.image')"), "NULL");
}

TEST_F(NetworkTest, KeysDependOnNameAndSlot) {
  auto store = MakeStore();
  EXPECT_NE(store->authKey("B:1"), store->authKey("B:2"));
  // authKey is the hex text of the raw key for the slot in ident, which is why the slot 0a gives
  // the same.
  EXPECT_EQ(store->authKey("B:1"), nimbus::HexEncode(store->getKey("0a", "B:1")));
  EXPECT_THROW(store->getKey("0b", "B:1"), gavel::Failure);  // no master key in slot 11
  EXPECT_THROW(store->getKey("z", "B:1"), gavel::Failure);
}

}  // namespace
}  // namespace network
