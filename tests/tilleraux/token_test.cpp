// Tokens against the test database with a clock the test moves: issue, check through the
// cache (5 s entries at issue, 60 s entries at checks, no extension), ended and purged rows,
// expiry, parallel "*" logins, the maintenance token, the central service's check and the
// switch between the two checks by path.
#include "tilleraux/token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gavel/gavel.h"
#include "osprey/log.h"
#include "schema/schema.h"
#include "support/capture.h"
#include "support/db/tabula_db.h"
#include "support/db/test_db.h"
#include "support/standin/standin.h"

namespace tilleraux {
namespace {

using namespace std::chrono_literals;
using support::Row;

// Role bits sit above the account number in a user word, so the tests can OR the two together, as
// in kAdmin | 42.
constexpr std::uint64_t kAdmin = nimbus::kRoleAdmin.bits;

// A test schema with table tokens, a clock the test moves, a stand-in of the central
// service and a token store on all three (tasks off).

class TokenTest : public support::DbTest {
 protected:
  using Clock = TokenStore::Clock;

  void SetUp() override {
    DbTest::SetUp();
    // A skip in the base SetUp ends only that function; without this return the code below would
    // go on with no database.
    if (IsSkipped()) return;
    log_ = std::make_shared<support::ReportCapture>();
    gavel::SetLogWriter(log_);
    for (const schema::File& f : schema::Files())
      if (f.name == "schema/tokens.sql") db().Exec(f.text);
    handle_ = support::OpenDb(address());
    // Whole seconds, so that Now() and the store's clock give the same number and expiries can be
    // compared exactly.
    start_ = std::chrono::floor<std::chrono::seconds>(Clock::now());
    store_ = MakeStore();
  }
  void TearDown() override {
    // The store goes first: it works on *handle_ and its clock calls back into this fixture.
    store_.reset();
    gavel::SetLogWriter(gavel::Stderr());
    DbTest::TearDown();
  }

  std::unique_ptr<TokenStore> MakeStore() {
    TokenStore::Options o;
    o.atrium = central_.BaseURL();
    // Reads offset_ at each call, so Advance also moves stores that are already built.
    o.now = [this] { return start_ + std::chrono::seconds(offset_.load()); };
    // With tasks off, the tests call Purge and IssueOpsToken themselves, at a known time.
    o.tasks = false;
    return std::make_unique<TokenStore>(*handle_, std::move(o));
  }

  void Advance(std::chrono::seconds d) { offset_ += d.count(); }
  std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(start_.time_since_epoch()).count() +
           offset_.load();
  }

  std::shared_ptr<support::ReportCapture> log_;
  std::unique_ptr<tabula::DB> handle_;
  standin::Server central_;
  Clock::time_point start_;
  // Atomic because logins on several threads may read the clock through the store.
  std::atomic<std::int64_t> offset_{0};
  std::unique_ptr<TokenStore> store_;
};

std::int64_t CodeOf(const Checked& c) { return c.Code; }

TEST_F(TokenTest, IssueWritesTheRowAndSealsRolesWithTheId) {
  const Issued t = store_->CreateToken(kAdmin, kAdmin | 13800000001ULL, "小明", "quillx", "81.2");
  // A token lasts 30 days, which is 2592000 s.
  EXPECT_EQ(t.Expiry.time_since_epoch().count(), Now() + 2592000);
  // The id stays below 2^40, under the role bits, so both fit into the seal's payload without
  // overlap.
  const std::vector<Row> rows = db().Query(
      "SELECT id<POW(2,40),app,ver,login,name,valid FROM tokens WHERE login=13800000001");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0],
            (Row{"1", "quillx", "81.2", "13800000001", "小明", std::to_string(Now() + 2592000)}));
  const token::Opened opened = token::Issuer().Verify(t.Token);
  // The payload joins the roles with the id of the row, not with the account, which has to be
  // looked up through that row.
  EXPECT_EQ(opened.payload & nimbus::kRoleBits, kAdmin);
  EXPECT_EQ(std::to_string(opened.payload & nimbus::kAccountBits),
            db().Scalar("SELECT id FROM tokens WHERE login=13800000001"));

  // From the row, after the issue's entry ended: the roles come from the seal (the table
  // has none), the account from the row.
  Advance(6s);
  const Checked c = store_->CheckToken(t.Token);
  ASSERT_EQ(c.Code, 200) << c.Mesg;
  EXPECT_EQ(c.Info->Uid, kAdmin | 13800000001ULL);
  EXPECT_EQ(c.Info->Usr, "小明");
  // The clock has moved 6 s since the issue, and a check leaves the expiry where it was.
  EXPECT_EQ(c.Info->Exp, Now() - 6 + 2592000);
  EXPECT_EQ(c.Info->Tok, t.Token);

  EXPECT_EQ(store_->CreateToken(0, 5, "x", "", "").Token.size(), 59u);
  try {
    store_->CreateToken(0, 5, "x", "bogus", "");
    ADD_FAILURE();
  } catch (const gavel::Failure& f) {
    EXPECT_EQ(f.error().Text(), "unknown app 'bogus'");
  }
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM tokens WHERE app='bogus'"), "0");
}

TEST_F(TokenTest, SecondLoginEndsTheFirstOnceItsEntryEnds) {
  // first and other are issued at 0 s; second, at 1 s, ends the row of first. At 1 s first still
  // passes through its issue entry, and at 6 s, with that entry gone since 5 s, the ended row
  // answers.
  const Issued first = store_->CreateToken(0, 7, "u", "quillx", "");
  const Issued other = store_->CreateToken(0, 7, "u", "quillops", "");
  Advance(1s);
  const Issued second = store_->CreateToken(0, 7, "u", "quillx", "");
  // The entry written at issue still answers for 5 s.
  EXPECT_EQ(CodeOf(store_->CheckToken(first.Token)), 200);
  Advance(5s);
  const Checked ended = store_->CheckToken(first.Token);
  EXPECT_EQ(ended.Code, 401);
  // A deleted row would give "session not found", so this text shows that the earlier login's row
  // stays and only its validity was ended.
  EXPECT_EQ(ended.Mesg, "token expired");
  EXPECT_EQ(ended.AsReply().Mesg(), "token expired");
  EXPECT_EQ(CodeOf(store_->CheckToken(second.Token)), 200);
  EXPECT_EQ(CodeOf(store_->CheckToken(other.Token)), 200);  // another application

  // "*" applications keep parallel tokens and leave the others alone.
  const Issued dev1 = store_->CreateToken(0, 7, "u", "*quillx", "");
  const Issued dev2 = store_->CreateToken(0, 7, "u", "*quillx", "");
  // Takes dev1 and dev2 past their issue entries, so their rows have to answer.
  Advance(6s);
  for (const Issued* t : {&dev1, &dev2, &second})
    EXPECT_EQ(CodeOf(store_->CheckToken(t->Token)), 200);
}

// Logins of many callers at once, several to one account: every one is issued (none is
// lost to the lock cycle of two logins that each end the other's token), and each account is
// left with exactly one valid token of the application.
TEST_F(TokenTest, LoginsAtOnceAreAllIssuedAndLeaveOneTokenAnAccount) {
  constexpr int kThreads = 16;
  constexpr int kEach = 12;
  constexpr int kAccounts = 4;
  std::atomic<int> issued{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs; the locals captured by
    // reference outlive the threads through the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        try {
          // Spreads the logins evenly: thread 3 at i = 2 uses account 100 + 5 % 4 = 101, and each
          // account gets 192 / 4 = 48 logins.
          if (store_->CreateToken(0, 100 + (t + i) % kAccounts, "u", "quillx", "").Token.size() ==
              59)
            ++issued;
        } catch (const std::exception& e) {
          // An exception that left the thread function would end the process, so each is counted
          // here and only the first is reported.
          if (++failed == 1) ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(issued.load(), kThreads * kEach);
  // Ended tokens keep their rows, so only rows valid beyond Now() are counted.
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM tokens WHERE login BETWEEN 100 AND 103 AND valid>" +
                        std::to_string(Now())),
            std::to_string(kAccounts));
  // The named lock must be free again after the last login. Its name includes the schema because
  // such locks are shared by the whole server.
  EXPECT_EQ(db().Scalar("SELECT IS_FREE_LOCK(CONCAT('tokens.',DATABASE()))"), "1");
}

TEST_F(TokenTest, CacheEntriesHideRowChangesForTheirLifetimeOnly) {
  const Issued t = store_->CreateToken(0, 9, "u", "", "");
  db().Exec("DELETE FROM tokens WHERE login=9");
  EXPECT_EQ(CodeOf(store_->CheckToken(t.Token)), 200);  // the issue's entry
  // At exactly 5 s the entry no longer answers, so the missing row shows.
  Advance(5s);
  const Checked gone = store_->CheckToken(t.Token);
  EXPECT_EQ(gone.Code, 401);
  EXPECT_EQ(gone.Mesg, "session not found");

  // An entry written by a check lives 60 s and is not renewed by reads.
  const Issued u = store_->CreateToken(0, 10, "u", "", "");
  Advance(6s);
  EXPECT_EQ(CodeOf(store_->CheckToken(u.Token)), 200);
  db().Exec("UPDATE tokens SET valid=1 WHERE login=10");
  // These reads come 11, 22, 33, 44 and 55 s after the check. Had they renewed the entry, the one
  // at 55 s would carry it to 115 s, and the refusal expected at 60 s would not come.
  for (int i = 0; i < 5; ++i) {
    Advance(11s);
    EXPECT_EQ(CodeOf(store_->CheckToken(u.Token)), 200) << i;
  }
  Advance(5s);  // 60 s after the check
  EXPECT_EQ(store_->CheckToken(u.Token).Mesg, "token expired");
  // Expiry evicted the entry: a restored row is read again at once.
  db().Exec("UPDATE tokens SET valid=9999999999 WHERE login=10");
  EXPECT_EQ(CodeOf(store_->CheckToken(u.Token)), 200);
}

TEST_F(TokenTest, SealFailuresAndTheEndOfTheSeal) {
  const Issued t = store_->CreateToken(0, 11, "u", "", "");
  const Checked bad = store_->CheckToken("not-a-token");
  EXPECT_EQ(bad.Code, 401);
  EXPECT_TRUE(bad.Mesg.starts_with("corrupted token: ")) << bad.Mesg;
  EXPECT_EQ(store_->CheckToken("").Mesg, "token empty or too short");
  Advance(2592000s + 1s);
  const Checked late = store_->CheckToken(t.Token);
  EXPECT_EQ(late.Code, 401);
  // The row's validity has ended by now too, but that would read "token expired"; this wording is
  // the answer of the seal, which is judged before the row.
  EXPECT_EQ(late.Mesg, "expired token");
}

TEST_F(TokenTest, PurgeKeepsRowsADayAfterTheirEnd) {
  osprey::Debug(true);
  auto records = std::make_shared<std::vector<std::string>>();
  struct Capture : osprey::Handler {
    std::shared_ptr<std::vector<std::string>> out;
    void Emit(osprey::LogItem& item) override { out->push_back(item.Text()); }
  };
  auto capture = std::make_shared<Capture>();
  capture->out = records;
  osprey::Setup(capture);
  // The two rows lie one second to either side of the limit of 86400 s: the one that ended 86401 s
  // ago goes, the one at 86399 s stays.
  db().Exec("INSERT INTO tokens (id,app,login,name,valid) VALUES (1,'',1,'a'," +
            std::to_string(Now() - 86401) + "),(2,'',1,'b'," + std::to_string(Now() - 86399) + ")");
  EXPECT_EQ(store_->Purge(), 1);
  // The log setup is process-wide, so it is put back before the ASSERT below can leave the test.
  osprey::Setup(nullptr);
  osprey::Debug(false);
  EXPECT_EQ(db().Query("SELECT name FROM tokens WHERE id IN (1,2)"), (std::vector<Row>{{"b"}}));
  ASSERT_FALSE(records->empty());
  EXPECT_NE(records->back().find("removed 1 expired tokens"), std::string::npos) << records->back();
}

TEST_F(TokenTest, MaintenanceTokenHoldsEveryRoleAndIsRenewedWhole) {
  const std::string ops = store_->OpsToken();
  const Checked c = store_->CheckToken(ops);
  ASSERT_EQ(c.Code, 200);
  EXPECT_EQ(c.Info->Uid, kOpsUid);
  EXPECT_EQ(c.Info->Usr, "运维专用");
  EXPECT_EQ(db().Scalar("SELECT CONCAT(app,'|',ver,'|',login) FROM tokens WHERE name='运维专用'"),
            "vantor||19999999999");
  Advance(1s);
  store_->IssueOpsToken();
  EXPECT_NE(store_->OpsToken(), ops);
  // The check above was answered by the 5 s entry of the first issue and did not extend it, so 7 s
  // after that issue the old token is judged by its row, which the second issue ended.
  Advance(6s);
  EXPECT_EQ(store_->CheckToken(ops).Mesg, "token expired");

  // Without a table no issue succeeds: a read raises, and the failure was logged.
  db().Exec("DROP TABLE tokens");
  // Drops earlier reports, so that the text found below can only come from the store built next.
  log_->Clear();
  // Building a store tries to issue the maintenance token, but a failure there is logged and not
  // raised; the caller meets it at the first OpsToken.
  const std::unique_ptr<TokenStore> empty = MakeStore();
  EXPECT_TRUE(log_->Contains("tokens")) << log_->Text();
  try {
    empty->OpsToken();
    ADD_FAILURE();
  } catch (const gavel::Failure& f) {
    EXPECT_EQ(f.error().Text(), "tokens: no maintenance token yet");
  }
}

TEST_F(TokenTest, PathSwitchPicksTheCentralOrTheLocalCheck) {
  standin::ServeCentral(central_,
                        {{{"central-1", kAdmin | 42, "中心用户", "u42", 1900000000, 0}}, {}});
  const std::string ours = store_->CreateToken(0, 12, "u", "", "").Token;
  struct Case {
    std::string path;
    bool central;
  };
  // "/api/login" has to match as a whole, while "/api/hub/" is a prefix that includes its slash:
  // "/api/hub/network" goes to the central check, "/api/hub" and "/api/hubx/a" do not.
  const std::vector<Case> cases = {
      {"/api/login", true},    {"/api/hub/", true},     {"/api/hub/network", true},
      {"/api/hub", false},     {"/api/login/x", false}, {"/api/hubx/a", false},
      {"/api/network", false}, {"/api/auth", false},    {"/api/loginx", false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(IsAtriumPath(k.path), k.central) << k.path;
    // Both tokens are tried on each path. Either check knows only its own kind, so exactly one of
    // the two passes, and which one tells the check that ran.
    const Checked theirs = store_->Validate(k.path, "central-1");
    const Checked mine = store_->Validate(k.path, ours);
    if (k.central) {
      ASSERT_EQ(theirs.Code, 200) << k.path << " " << theirs.Mesg;
      EXPECT_EQ(theirs.Info->Uid, kAdmin | 42);
      EXPECT_EQ(theirs.Info->Usr, "中心用户");
      EXPECT_EQ(theirs.Info->Exp, 1900000000);
      EXPECT_EQ(mine.Code, 401) << k.path;
      EXPECT_EQ(mine.Mesg, "invalid token");
    } else {
      EXPECT_EQ(theirs.Code, 401) << k.path;
      EXPECT_EQ(mine.Code, 200) << k.path;
    }
  }
  // The token is escaped into the call: it cannot add parameters of its own.
  store_->Validate("/api/login", "central-1&sched=x y");
  // "&" arrives as %26, "=" as %3D and the space as "+", so the query still has the single
  // parameter t.
  EXPECT_EQ(central_.Requests().back().query, "t=central-1%26sched%3Dx+y");
  EXPECT_TRUE(central_.Requests().back().Header("User-Agent").starts_with("vantor"));
}

TEST_F(TokenTest, CentralCheckOutcomes) {
  struct Case {
    standin::Answer answer;
    std::int64_t code;
    // Left empty where the text is not compared.
    std::string mesg;
  };
  // A refusal inside a well-formed envelope keeps its code and text, as 403 does, while a failed
  // call or data of the wrong shape becomes 500. uid must be a string holding nothing but a number
  // (5 and "5x" both fail), name must be present, and expire must be a number, cut to whole
  // seconds: 17.9 gives 17.
  const std::vector<Case> cases = {
      {standin::Envelope(200, {{"uid", "1099511627777"}, {"name", "n"}, {"expire", 17.9}}), 200,
       "OK"},
      {standin::Envelope(403, nullptr, "no way"), 403, "no way"},
      {standin::Status(502), 500, "502 Bad Gateway"},
      {standin::NotEnvelope(), 500, ""},
      {standin::Envelope(200, {{"uid", 5}, {"name", "n"}, {"expire", 1}}), 500,
       "atrium auth: invalid uid"},
      {standin::Envelope(200, {{"uid", "5x"}, {"name", "n"}, {"expire", 1}}), 500,
       "atrium auth: invalid uid"},
      {standin::Envelope(200, {{"uid", "5"}, {"expire", 1}}), 500, "atrium auth: invalid name"},
      {standin::Envelope(200, {{"uid", "5"}, {"name", "n"}, {"expire", "1"}}), 500,
       "atrium auth: invalid expire"},
      {standin::Envelope(200, "text"), 500, "atrium auth: data is not an object"},
  };
  for (const Case& k : cases) {
    // Replaces the answer of the previous turn on the same route.
    central_.Route("GET", "/api/auth", k.answer);
    const AtriumAuth a = store_->checkATRIUMToken("t1");
    EXPECT_EQ(a.Code, k.code) << a.Mesg;
    if (!k.mesg.empty()) {
      EXPECT_EQ(a.Mesg, k.mesg);
    }
    if (a.Code == 200) {
      // Only the first case yields 200, so its values can stand here as constants. The uid is 2^40
      // + 1, which shows that more than 32 bits survive.
      EXPECT_EQ(a.Uid, 1099511627777ULL);
      EXPECT_EQ(a.Exp, 17);
      EXPECT_EQ(a.Usr, "n");
    }
  }
  standin::ClosedPort closed;
  TokenStore::Options o;
  o.atrium = closed.BaseURL();
  o.tasks = false;
  TokenStore down(*handle_, o);
  const AtriumAuth a = down.checkATRIUMToken("t1");
  EXPECT_EQ(a.Code, 500);
  EXPECT_FALSE(a.Mesg.empty());
  // The token travels in the query of the call, so a connection error that quoted the URL would
  // carry it into the message.
  EXPECT_EQ(a.Mesg.find("t1"), std::string::npos) << a.Mesg;
}

}  // namespace
}  // namespace tilleraux
