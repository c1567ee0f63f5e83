// Networks: the record of table network, number allocation from the configured ranges,
// creation and update in one transaction, the paged list query, the owner and emptiness
// checks, the cover image in the upload store, and the two keys derived from a network's
// identifier ("B:" and its number).
//
// `Store` holds what these operations need (database, event relay, ranges, keys, upload
// store, geocoder, the owner-cache eviction) and is created once at start-up; its methods are
// safe for concurrent use. Failures are raised: a `tiller::Reply` for the answers the API
// passes on (507, 404, 403, 412), a gavel::Failure or tabula's SqlFailure for the rest; a
// raised failure inside a transaction rolls it back.
//
// What must follow a commit (the creation event that carries the gateway key, cover-image
// moves and removals, the owner-cache eviction) is collected in a `TxWork` and run only once
// the transaction has committed. Creations take turns, also between processes on one
// database, from the number's allocation to the end of their transaction (a named lock of the
// database), so two creations never draw the same number; edits and node creations never wait
// for that lock. Positions are looked up before the transaction begins: a lookup may take
// seconds, and its answer only fills columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "network/geo.h"
#include "nimbus/dispatcher.h"
#include "nimbus/ident.h"
#include "nimbus/l10n.h"
#include "nimbus/prop.h"
#include "tabula/tabula.h"

namespace network {

// The name of a network that is still to be created (Save and Locate read it so).
inline constexpr std::string_view kNewName = "B:";

// One row of table network; also the filter of the list query (Name, Title, Owner; "" or 0
// sets no condition). Name "B:" asks Save for a new network.
struct network {
  nimbus::Prop Props;  // absent: the record carries no properties
  std::string Name;
  std::string Title;
  std::string Country;
  std::string Province;
  std::string City;
  std::string District;
  std::uint64_t Owner = 0;
  std::int64_t Created = 0;  // milliseconds since the epoch
  std::int64_t Updated = 0;
};

// The most characters of a title (its column is a varchar(255) of utf8mb4).
inline constexpr std::size_t kTitleChars = 255;

// Why title cannot be stored as a network's title, "" when it can: "'<field>' longer than 255
// characters", or "'<field>' is not valid UTF-8" (an overlong form or a surrogate included),
// which the column refuses.
std::string TitleRefusal(std::string_view title, std::string_view field = "title");

// {"props","name","title","country","province","city","district","owner","created","updated"}
// in that order; props is the object of the non-empty entries. Raises "key format error"
// for a property key that breaks the key rule.
platform::Json ToJson(const network& rec);

// The record of a row of table network (all columns); properties that do not read leave
// an empty set.
network rec2Network(const tabula::Record& row);

// A page of the list query and the number of all matches.
struct netList {
  std::vector<network> List;
  std::int64_t Total = 0;
};
// {"list":[...],"total":N}
platform::Json ToJson(const netList& list);

// One number range [Low, High] of `net_alloc`.
struct Range {
  std::int64_t Low = 0;
  std::int64_t High = 0;
};

// What a cover-image change asks for, taken from the property "image".
struct Cover {
  enum class Op { kNone, kMove, kRemove };
  Op op = Op::kNone;
  std::string upload;  // kMove: the uploaded file, relative to the upload store
  explicit operator bool() const { return op != Op::kNone; }
};

// Reads "image" of props: a non-blank value names an uploaded file (kMove) and is replaced by
// "cover.jpg"; a present blank value asks for removal (kRemove); no key: kNone.
Cover TakeCover(nimbus::Prop& props);

// Work that waits for the end of a transaction that creates or edits networks, and whether
// addNetwork took the creation lock on the transaction's session; only Store::Transact makes
// one, as only it can release that lock once the transaction has ended. Belongs to one thread.
class TxWork {
 public:
  TxWork(const TxWork&) = delete;
  TxWork& operator=(const TxWork&) = delete;

  void After(std::function<void()> fn) { after_.push_back(std::move(fn)); }

 private:
  friend class Store;
  TxWork() = default;
  // Runs the collected work in order; a raised failure passes on and ends the run.
  void RunAfterCommit();

  bool creating_ = false;  // the creation lock is held
  std::vector<std::function<void()>> after_;
};

// Looks up the owner of a network (the owner cache in the service), none when unknown.
using OwnerLookup = std::function<std::optional<std::uint64_t>(const std::string& name)>;

struct Settings {
  std::vector<Range> ranges;    // ascending by Low
  std::string ident;            // this server's identity (`atrium.ident`); first byte: key slot
  nimbus::IDManager keys;       // the master keys
  std::filesystem::path store;  // the upload store (`upload_cfg.store`)
  const Geocoder* geocoder = nullptr;  // none: no lookups; must outlive the Store
  // Called after a deletion has committed (the service evicts its owner-cache entry).
  std::function<void(const std::string& name)> deleted;
};

class Store {
 public:
  // db and relay must outlive the Store.
  Store(tabula::DB& db, nimbus::Dispatcher& relay, Settings settings);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::vector<Range>& Ranges() const { return settings_.ranges; }

  // Runs body in one transaction on the service's database with the TxWork that its calls
  // of addNetwork and the like fill; the creation lock, when taken, is released once the
  // transaction has ended, and then the work runs if it committed. A failure rolls back,
  // drops the work and passes on.
  void Transact(const std::function<void(tabula::Tx&, TxWork&)>& body);

  // Creates the network (Name exactly "B:"; Name becomes the new identifier) or updates the
  // one Name names, in one transaction, then applies cover after the commit. Raises
  // "net.Save: name不能为空" for an empty Name, 507 "no_netid" when no number is left, and
  // whatever the database or the key derivation raise (the transaction rolls back). Created,
  // Updated and the location fields of rec are not filled in; after an update with
  // properties, Props holds the merged properties.
  void Save(network& rec, const nimbus::Localizer& loc, const Cover& cover = {});
  // Updates every record in order in one transaction, then applies the covers in order.
  void UpdateAll(std::vector<std::pair<network, Cover>>& edits);

  // The location of the position that rec's properties give, for addNetwork (a new network)
  // or updateNetwork (the stored properties are read, outside any transaction): none when
  // there is no geocoder, no new position or the lookup fails. Call it before the transaction.
  std::optional<Location> Locate(const network& rec) const;

  // Takes the creation lock for the rest of work's transaction (raises when another creation
  // holds it for 10 s), allocates a number, inserts the row with where's location and queues
  // the creation event in work (on the gateway channel "kestrel", with the network's gateway
  // key) for after the commit. The number counts the networks committed before the
  // transaction's first read: create before reading networks in the same transaction.
  void addNetwork(network& rec, tabula::Tx& tx, const nimbus::Localizer& loc, TxWork& work,
                  const std::optional<Location>& where);
  // Writes what rec carries: where's location, merged properties, owner, title, then updated.
  // Nothing when it carries none of them; a missing network is no failure.
  void updateNetwork(network& rec, tabula::Tx& tx, const std::optional<Location>& where);

  // The matching rows, newest first: page >= 1 pages them by limit, page <= 0 gives all;
  // with the number of all matches.
  std::pair<std::int64_t, std::vector<network>> findNetworks(std::int64_t page, std::int64_t limit,
                                                             const network& filter);
  std::int64_t networkCount(const network& filter);

  // Deletes the row and marks its status row deleted in one transaction; after the commit
  // calls the deletion callback and removes the cover image.
  void Delete(const std::string& name);

  // [{"name", "key"}] of every network changed after updated (milliseconds), in the
  // database's order.
  platform::Json KeysSince(std::int64_t updated);

  // The owner of a network (the owner cache's loader); none when there is no row.
  std::optional<std::uint64_t> OwnerOf(const std::string& name);
  // Raises 412 "not_empty_net" when the network has a node.
  void checkNetEmptyness(const std::string& name, const nimbus::Localizer& loc);

  // Makes the uploaded file (relative to the upload store) the network's "cover.jpg";
  // false when it does not exist or lies outside the store. File failures raise.
  bool uploadResources(const std::string& name, std::string_view upload);
  // Removes the network's "cover.jpg" when there is one. File failures raise.
  void deleteResources(const std::string& name);

  // The network's 256-byte key, derived with the slot of the hexadecimal ident text.
  std::vector<std::uint8_t> getKey(std::string_view ident, std::string_view name) const;
  // The gateway's key: the first 256 bytes of the derived key in 512 lower-case hex digits.
  std::string authKey(std::string_view name) const;

 private:
  void ApplyCover(const std::string& name, const Cover& cover);

  tabula::DB& db_;
  nimbus::Dispatcher& relay_;
  Settings settings_;
};

// One statement and its values.
struct Statement {
  std::string sql;  // "" : nothing to run
  std::vector<tabula::Value> args;
};
// The UPDATE for what rec carries, its SET items in this order: the four location columns
// (when where is given), props (rec.Props as they are), owner, title, and updated = now;
// the empty statement when rec carries neither properties, owner nor title.
Statement updateStatement(const network& rec, const std::optional<Location>& where,
                          std::int64_t now);

// Raises 404 "unknown_id" when owner_of knows no owner of name, 403 "no_net_auth" when the
// owner is another account.
void checkAuth(const std::string& name, std::uint64_t account, const OwnerLookup& owner_of,
               const nimbus::Localizer& loc);

// The 256-byte key of network name, derived from the master keys with the slot of the
// hexadecimal ident text (its first byte). Raises when the slot has no key or ident is bad.
std::vector<std::uint8_t> getKey(const nimbus::IDManager& keys, std::string_view ident,
                                 std::string_view name);

}  // namespace network
