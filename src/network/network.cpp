/*
 * Keeps networks in the database together with what hangs on a row: its number, location names,
 * cover image and derived key. Save and UpdateAll share one path: Locate does the slow geocoding,
 * Transact opens a session and a transaction, addNetwork or updateNetwork writes, and cover
 * changes wait in the TxWork for the commit, as does the creation event. The creation lock is
 * given back before that waiting work starts. The list and count queries build their conditions
 * with the same Where, so a page and its total use one filter.
 */
#include "network/network.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/printf/printf.h"
#include "base/text/utf8.h"
#include "gavel/gavel.h"
#include "platform/clock/clock.h"
#include "tabula/page.h"
#include "tiller/reply.h"

namespace network {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCoverFile = "cover.jpg";
constexpr std::size_t kKeyBytes = 256;

// The highest number of a range. A plain read that locks no row: under the creation lock,
// taken before the transaction's first read, it sees every creation committed before.
constexpr std::string_view kMaxInRange =
    "SELECT nid FROM (SELECT CAST(SUBSTRING(name,3) AS UNSIGNED) as nid FROM network) "
    "t WHERE nid BETWEEN ? AND ? ORDER BY nid DESC LIMIT 1";

// The creation lock, one per database. Held from the allocation to the end of the
// transaction: only the commit makes the new number visible to the next allocation.
constexpr std::string_view kCreationLock = "net_alloc";
constexpr int kLockWaitSeconds = 10;

std::int64_t NowMs() { return platform::SystemClock().NowMs(); }

std::string PropsText(const nimbus::Prop& props) {
  auto [text, err] = props.Encode();
  gavel::Assert(err);
  return text;
}

// The WHERE part of the list query and its values.
std::string Where(const network& filter, std::vector<tabula::Value>& args) {
  // Conditions and values are appended in step, because the placeholders bind by position. Name
  // "B:1" with Owner 7 gives " WHERE name LIKE ? AND owner=?" and the values "%B:1%" and 7. An
  // empty filter gives "" and adds no value.
  std::vector<std::string> conds;
  if (!filter.Name.empty()) {
    conds.push_back("name LIKE ?");
    args.emplace_back("%" + filter.Name + "%");
  }
  if (!filter.Title.empty()) {
    conds.push_back("title LIKE ?");
    args.emplace_back("%" + filter.Title + "%");
  }
  if (filter.Owner != 0) {
    conds.push_back("owner=?");
    args.emplace_back(filter.Owner);
  }
  std::string where;
  for (std::size_t i = 0; i < conds.size(); ++i) where += (i == 0 ? " WHERE " : " AND ") + conds[i];
  return where;
}

std::string Text(const tabula::Record& r, const char* col) { return r.Str(col); }

// A network name that may stand as one directory of the image store.
bool PlainComponent(std::string_view name) {
  // The name becomes a path component below "res": "." would put the cover into "res" itself, ".."
  // into the store's root, a separator would reach other directories, and a NUL would cut the path
  // short in the system call.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool Within(const fs::path& base, const fs::path& p) {
  // Compares whole components, not characters, so "/srv/up" does not contain "/srv/upload/x". Both
  // paths must already be canonical, since ".." and symbolic links are not resolved here.
  const auto [b, q] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
  return b == base.end();
}

[[noreturn]] void RaiseFs(std::string_view what, const fs::path& p, const std::error_code& ec) {
  gavel::Raise(platform::Sprintf("%s %s: %s", std::string(what), p.string(), ec.message()));
}

// The stored properties of network name; an empty set when it has none or no row.
nimbus::Prop StoredProps(tabula::Operator& db, const std::string& name) {
  std::optional<std::string> text;
  db.QueryRow("SELECT props FROM network WHERE name=?", name).Scan(text);
  nimbus::Prop stored;
  stored.Create();
  // Raises on stored text that does not read, unlike rec2Network. updateNetwork merges into this
  // set and writes the result back, so starting from an empty set would lose the stored entries.
  if (text && !text->empty()) gavel::Assert(stored.Decode(*text));
  return stored;
}

}  // namespace

std::string TitleRefusal(std::string_view title, std::string_view field) {
  if (!platform::text::ValidUtf8(title)) return platform::Sprintf("'%s' is not valid UTF-8", field);
  // The limit counts characters while size() counts bytes: FitLength gives the bytes that the
  // first 255 characters take, so 255 characters of three bytes (765 bytes) still pass.
  if (platform::text::FitLength(title, kTitleChars) < title.size())
    return platform::Sprintf("'%s' longer than %d characters", field, kTitleChars);
  return "";
}

platform::Json ToJson(const network& rec) {
  auto [props, err] = rec.Props.JsonValue();
  gavel::Assert(err);
  platform::Json out = platform::Json::object();
  out["props"] = std::move(props);
  out["name"] = rec.Name;
  out["title"] = rec.Title;
  out["country"] = rec.Country;
  out["province"] = rec.Province;
  out["city"] = rec.City;
  out["district"] = rec.District;
  out["owner"] = rec.Owner;
  out["created"] = rec.Created;
  out["updated"] = rec.Updated;
  return out;
}

network rec2Network(const tabula::Record& r) {
  network n;
  n.Props.Create();
  if (const std::string props = Text(r, "props"); !props.empty()) {
    nimbus::Prop read;
    read.Create();
    // Decodes into a separate set and takes it over only on success, so a failed read leaves no
    // half-filled properties and one bad row does not stop a whole list.
    if (!read.Decode(props)) n.Props = std::move(read);
  }
  n.Name = Text(r, "name");
  n.Title = Text(r, "title");
  n.Country = Text(r, "country");
  n.Province = Text(r, "province");
  n.City = Text(r, "city");
  n.District = Text(r, "district");
  n.Owner = static_cast<std::uint64_t>(r.Int("owner"));
  n.Created = r.Int("created");
  n.Updated = r.Int("updated");
  return n;
}

platform::Json ToJson(const netList& list) {
  platform::Json items = platform::Json::array();
  // A record whose properties cannot be turned into JSON raises out of this loop, and then no list
  // is returned.
  for (const network& n : list.List) items.push_back(ToJson(n));
  platform::Json out = platform::Json::object();
  out["list"] = std::move(items);
  out["total"] = list.Total;
  return out;
}

Cover TakeCover(nimbus::Prop& props) {
  if (!props.Has("image")) return {};
  const std::string value = props.Get("image");
  if (nimbus::procValue(value).empty()) return {Cover::Op::kRemove, {}};
  // The property takes the fixed name under which uploadResources files the image. The uploaded
  // name was copied into value beforehand, as this call overwrites it.
  props.Set("image", std::string(kCoverFile));
  return {Cover::Op::kMove, value};
}

void TxWork::RunAfterCommit() {
  // Queued work must not call After on the same TxWork: growing the vector during this loop would
  // invalidate its iterators.
  for (auto& fn : after_) fn();
  after_.clear();
}

Store::Store(tabula::DB& db, nimbus::Dispatcher& relay, Settings settings)
    : db_(db), relay_(relay), settings_(std::move(settings)) {}

std::optional<Location> Store::Locate(const network& rec) const {
  if (!settings_.geocoder || rec.Props.Absent()) return std::nullopt;
  // An edit without a position needs no stored properties.
  if (rec.Props.Get("latitude").empty() || rec.Props.Get("longitude").empty()) return std::nullopt;
  // A new network has no stored position to compare with, so a complete position always leads to a
  // lookup. For an existing one the stored set is read through db_, as no transaction is open yet.
  const nimbus::Prop old = rec.Name == kNewName ? nimbus::Prop() : StoredProps(db_, rec.Name);
  return settings_.geocoder->setGeoLoc(old, rec.Props);
}

void Store::Transact(const std::function<void(tabula::Tx&, TxWork&)>& body) {
  // A named lock belongs to its database session and outlives commit and rollback. The
  // transaction, the lock and its release must therefore use this one session.
  tabula::Conn session = db_.Session();
  TxWork work;
  const auto unlock = [&] {
    if (!work.creating_) return;
    // Cleared before the release so that a second call does nothing: when the work after the
    // commit fails and the failure reaches the catch block, the lock is already gone.
    work.creating_ = false;
    tabula::ReleaseNamedLock(session, kCreationLock);
  };
  try {
    tabula::Begin(
        session, [&](tabula::Tx& tx) { body(tx, work); },
        [&] {
          // The commit has made the new number visible, so the next creation may go ahead now
          // rather than wait for the event and the file moves.
          unlock();
          work.RunAfterCommit();
        });
  } catch (...) {
    // Reached with the lock still held when the body or the commit failed. It is released only
    // after Begin has been left, so no other creation allocates while this transaction is still
    // open.
    unlock();
    throw;
  }
}

void Store::Save(network& rec, const nimbus::Localizer& loc, const Cover& cover) {
  gavel::Assert(!rec.Name.empty(), "net.Save: name不能为空");
  const std::optional<Location> where = Locate(rec);
  Transact([&](tabula::Tx& tx, TxWork& work) {
    if (rec.Name == kNewName)
      addNetwork(rec, tx, loc, work, where);
    else
      updateNetwork(rec, tx, where);
    // Queued after the write because addNetwork has by then replaced "B:" with the allocated name,
    // which the copy here must hold. On a creation the event was queued earlier and so runs before
    // the cover change.
    if (cover) work.After([this, name = rec.Name, cover] { ApplyCover(name, cover); });
  });
}

void Store::UpdateAll(std::vector<std::pair<network, Cover>>& edits) {
  std::vector<std::optional<Location>> where;
  where.reserve(edits.size());
  // Fills where in the order of edits; the loop in the transaction pairs the two by index.
  for (const auto& [rec, cover] : edits) where.push_back(Locate(rec));
  Transact([&](tabula::Tx& tx, TxWork& work) {
    // A failure at one record rolls back the records before it too, and their queued covers are
    // dropped with the TxWork.
    for (std::size_t i = 0; i < edits.size(); ++i) {
      auto& [rec, cover] = edits[i];
      updateNetwork(rec, tx, where[i]);
      if (cover) work.After([this, name = rec.Name, cover = cover] { ApplyCover(name, cover); });
    }
  });
}

void Store::addNetwork(network& rec, tabula::Tx& tx, const nimbus::Localizer& loc, TxWork& work,
                       const std::optional<Location>& where) {
  // Several creations in one transaction take the lock once, to match the single release in
  // Transact; MySQL counts repeated takes of a named lock and would keep it held after one
  // release.
  if (!work.creating_) {
    tabula::TakeNamedLock(tx, kCreationLock, kLockWaitSeconds);
    work.creating_ = true;
  }
  std::int64_t candidate = 0;
  bool found = false;
  // Takes the first range with room after its highest number. For the range 1000 to 1999, no
  // network gives 1000, a highest of 1004 gives 1005, and 1999 gives 2000, which is past High, so
  // the next range is tried. Gaps below the highest number are not filled.
  for (const Range& r : settings_.ranges) {
    std::optional<std::int64_t> max;
    candidate = tx.QueryRow(kMaxInRange, r.Low, r.High).Scan(max) && max ? *max + 1 : r.Low;
    if (candidate > r.High) continue;
    found = true;
    break;
  }
  // The second test refuses a range that starts at 0 or below. The reply leaves as an exception,
  // so the transaction rolls back and Transact releases the lock.
  if (!found || candidate <= 0) throw tiller::TextReply(507, loc("no_netid"));
  rec.Name = platform::Sprintf("B:%d", candidate);

  const std::string props = PropsText(rec.Props);
  const std::int64_t now = NowMs();
  std::string sql = "INSERT INTO network (name,owner,title,props,created,updated";
  std::vector<tabula::Value> args{rec.Name, rec.Owner, rec.Title, props, now, now};
  if (where) {
    sql += ",country,province,city,district";
    for (const std::string* v : {&where->Country, &where->Province, &where->City, &where->District})
      args.emplace_back(*v);
  }
  // Writes one placeholder per value: six without a location, ten with one. The column list above
  // must stay in the order of args. VALUE is MySQL's synonym for VALUES.
  sql += ") VALUE(?";
  for (std::size_t i = 1; i < args.size(); ++i) sql += ",?";
  sql += ")";
  tabula::ExecValues(tx, sql, args);

  // The event hands out the gateway key: it must not reach anyone before the row exists.
  platform::Json data = platform::Json::object();
  data["action"] = "create";
  data["network"] = rec.Name;
  // Derived here rather than in the queued work, so that a failing derivation still rolls back the
  // insert.
  data["authkey"] = authKey(rec.Name);
  // The lambda is mutable because it moves data into the event; it can publish the full event only
  // once.
  work.After([this, data = std::move(data)]() mutable {
    relay_.Publish(nullptr, nimbus::Event{std::move(data), "kestrel", "network", "", 0});
  });
}

Statement updateStatement(const network& rec, const std::optional<Location>& where,
                          std::int64_t now) {
  std::vector<std::string> items;
  Statement st;
  // Each part adds its SET items and its values together to keep them matched by position. With
  // only Owner 7 and Title "x" the result is "UPDATE network SET owner=?,title=?,updated=? WHERE
  // name=?" with 7, "x", now and the name.
  if (where) {
    items.insert(items.end(), {"country=?", "province=?", "city=?", "district=?"});
    st.args.insert(st.args.end(), {where->Country, where->Province, where->City, where->District});
  }
  if (!rec.Props.Absent()) {
    items.push_back("props=?");
    st.args.emplace_back(PropsText(rec.Props));
  }
  if (rec.Owner != 0) {
    items.push_back("owner=?");
    st.args.emplace_back(rec.Owner);
  }
  // An empty title means "not given", as owner 0 does above, so an update cannot blank a stored
  // title.
  if (!rec.Title.empty()) {
    items.push_back("title=?");
    st.args.emplace_back(rec.Title);
  }
  // Leaves before "updated" is added: an edit that carries nothing does not move the time that
  // KeysSince selects by.
  if (items.empty()) return {};
  items.push_back("updated=?");
  st.args.emplace_back(now);
  st.sql = "UPDATE network SET ";
  for (std::size_t i = 0; i < items.size(); ++i) st.sql += (i == 0 ? "" : ",") + items[i];
  st.sql += " WHERE name=?";
  st.args.emplace_back(rec.Name);
  return st;
}

void Store::updateNetwork(network& rec, tabula::Tx& tx, const std::optional<Location>& where) {
  if (!rec.Props.Absent()) {
    // The props column is written as a whole, so the given entries are first merged into the
    // stored ones; writing rec.Props alone would drop every key the edit does not mention. The
    // read uses tx and so sees earlier writes of the same transaction.
    nimbus::Prop stored = StoredProps(tx, rec.Name);
    nimbus::MergeGiven(stored, rec.Props);
    rec.Props = std::move(stored);
  }
  const Statement st = updateStatement(rec, where, NowMs());
  if (!st.sql.empty()) tabula::ExecValues(tx, st.sql, st.args);
}

std::int64_t Store::networkCount(const network& filter) {
  std::vector<tabula::Value> args;
  const std::string sql = "SELECT COUNT(*) FROM network" + Where(filter, args);
  std::int64_t total = 0;
  db_.QueryRowValues({}, sql, args).Scan(total);
  return total;
}

std::pair<std::int64_t, std::vector<network>> Store::findNetworks(std::int64_t page,
                                                                  std::int64_t limit,
                                                                  const network& filter) {
  const std::int64_t total = networkCount(filter);
  std::vector<tabula::Value> args;
  std::string sql = "SELECT * FROM network" + Where(filter, args) + " ORDER BY created DESC";
  if (page > 0) {
    sql += tabula::kPageSql;
    const tabula::Page p = tabula::PageOf(page, limit);
    // Limit goes before offset, and both after the filter's values, to match the order of the
    // placeholders in the SQL text. With page 0 or less, limit is not read at all.
    args.emplace_back(p.limit);
    args.emplace_back(p.offset);
  }
  std::vector<network> list;
  tabula::Rows rows = tabula::QueryValues(db_, sql, args);
  for (const tabula::Record& r : tabula::FetchRows(rows)) list.push_back(rec2Network(r));
  return {total, std::move(list)};
}

// Does not look for nodes of the network; checkNetEmptyness is the separate call for that. The
// netstat row is kept and only marked.
void Store::Delete(const std::string& name) {
  tabula::Begin(
      db_,
      [&](tabula::Tx& tx) {
        tabula::Exec(tx, "DELETE FROM network WHERE name=?", name);
        tabula::Exec(tx, "UPDATE netstat SET deleted=1 WHERE name=?", name);
      },
      [&] {
        // Runs before the image is removed, since a file failure raised there would otherwise skip
        // the callback although the row is already gone.
        if (settings_.deleted) settings_.deleted(name);
        deleteResources(name);
      });
}

platform::Json Store::KeysSince(std::int64_t updated) {
  platform::Json out = platform::Json::array();
  // The comparison is strict: a network changed exactly at the given millisecond is not listed. A
  // key that cannot be derived raises and ends the whole call.
  tabula::Rows rows = tabula::Query(db_, "SELECT name FROM network WHERE updated>?", updated);
  for (const tabula::Record& r : tabula::FetchRows(rows)) {
    platform::Json item = platform::Json::object();
    item["name"] = Text(r, "name");
    item["key"] = authKey(Text(r, "name"));
    out.push_back(std::move(item));
  }
  return out;
}

std::optional<std::uint64_t> Store::OwnerOf(const std::string& name) {
  std::uint64_t owner = 0;
  // Scan's result tells a lacking row from a row whose owner is 0; the latter is returned as 0.
  if (!db_.QueryRow("SELECT owner FROM network WHERE name=?", name).Scan(owner))
    return std::nullopt;
  return owner;
}

void Store::checkNetEmptyness(const std::string& name, const nimbus::Localizer& loc) {
  std::int64_t nodes = 0;
  db_.QueryRow("SELECT COUNT(*) FROM node WHERE network=?", name).Scan(nodes);
  if (nodes > 0) throw tiller::TextReply(412, loc("not_empty_net"));
}

void checkAuth(const std::string& name, std::uint64_t account, const OwnerLookup& owner_of,
               const nimbus::Localizer& loc) {
  const std::optional<std::uint64_t> owner = owner_of(name);
  // An unknown network must be answered first, as the comparison below reads the owner.
  if (!owner) throw tiller::TextReply(404, loc("unknown_id", name));
  if (*owner != account) throw tiller::TextReply(403, loc("no_net_auth"));
}

void Store::ApplyCover(const std::string& name, const Cover& cover) {
  if (cover.op == Cover::Op::kRemove)
    deleteResources(name);
  else if (cover.op == Cover::Op::kMove)
    uploadResources(name, cover.upload);
}

bool Store::uploadResources(const std::string& name, std::string_view upload) {
  if (!PlainComponent(name)) return false;
  const fs::path dir = settings_.store / "res" / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) RaiseFs("mkdir", dir, ec);
  // The upload names a file inside the store; anything that leads out of it is missing.
  const fs::path rel = fs::path(upload).relative_path().lexically_normal();
  // The root has been dropped and the dots folded: "/tmp/a.jpg" becomes "tmp/a.jpg" and is looked
  // up inside the store, while "a/../../b" becomes "../b" and is refused here.
  if (rel.empty() || *rel.begin() == "..") return false;
  const fs::path file = settings_.store / rel;
  if (!fs::is_regular_file(file, ec)) return false;
  // The check of the text above cannot see symbolic links, so both paths are resolved on disk and
  // compared again.
  const fs::path real_store = fs::canonical(settings_.store, ec);
  if (ec) return false;
  const fs::path real_file = fs::canonical(file, ec);
  if (ec || !Within(real_store, real_file)) return false;

  const fs::path cover = dir / kCoverFile;
  // symlink_status looks at the entry itself, so a link whose target is gone is found and removed
  // as well.
  if (fs::exists(fs::symlink_status(cover, ec))) {
    fs::remove(cover, ec);
    if (ec) RaiseFs("remove", cover, ec);
  }
  // The upload is moved, not copied, so it no longer exists under its old name afterwards.
  fs::rename(file, cover, ec);
  if (ec) RaiseFs("rename", file, ec);
  return true;
}

void Store::deleteResources(const std::string& name) {
  if (!PlainComponent(name)) return;
  const fs::path cover = settings_.store / "res" / name / kCoverFile;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(cover, ec);
  // Tested before ec, because a file that does not exist may set ec too, and having no cover is
  // not a failure here.
  if (st.type() == fs::file_type::not_found) return;
  if (ec) RaiseFs("stat", cover, ec);
  fs::remove(cover, ec);
  if (ec) RaiseFs("remove", cover, ec);
}

std::vector<std::uint8_t> Store::getKey(std::string_view ident, std::string_view name) const {
  // The member of the same name hides the free function, so the call needs the full qualification.
  return ::network::getKey(settings_.keys, ident, name);
}

std::vector<std::uint8_t> getKey(const nimbus::IDManager& keys, std::string_view ident,
                                 std::string_view name) {
  // The slot is the first byte of the ident text read as hexadecimal.
  std::vector<std::uint8_t> lead;
  // Both tests must pass before lead[0] is read. An ident starting with "1f" gives slot 31; the
  // rest of the text is not checked.
  gavel::Assert(ident.size() >= 2 && nimbus::HexDecode(ident.substr(0, 2), lead),
                "getKey: invalid ident '%s'", std::string(ident));
  const auto uuid = nimbus::NetworkUUID(name, lead[0]);
  auto [id, err] = keys.Load(nimbus::HexEncode(uuid));
  gavel::Assert(err);
  // Guards the copy below, which would run past the end of a shorter key. Longer keys are cut to
  // their first 256 bytes.
  gavel::Assert(id.key.size() >= kKeyBytes, "getKey: short key");
  return {id.key.begin(), id.key.begin() + kKeyBytes};
}

std::string Store::authKey(std::string_view name) const {
  return nimbus::HexEncode(getKey(settings_.ident, name));
}

}  // namespace network
