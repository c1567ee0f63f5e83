/*
 * Stores one request's arguments, context values and leftover raw values, and recycles the bags
 * that hold them. Acquire wraps a pooled bag in a handle whose Releaser empties it before putting
 * it back. Arguments and context values are filed under the name internal::Key makes, while extras
 * are looked up by the exact name given. Pointers returned by Value, Values and Context point into
 * the bag and are invalid once the entry is removed or the bag is reset.
 */
#include "tiller/arg/args.h"

#include <exception>

#include "tiller/internal/idle_list.h"
#include "tiller/internal/reply.h"

namespace tiller::arg {
namespace {

// Idle bags kept for reuse; beyond this many on a thread, returned bags are freed.
using Pool = internal::IdleList<Args, 64>;

}  // namespace

void Releaser::operator()(Args* bag) const {
  std::unique_ptr<Args> owned(bag);
  owned->Reset();
  Pool::Put(std::move(owned));
}

// Ownership moves from a plain pointer to a handle with Releaser, so dropping it recycles the bag
// instead of deleting it.
ArgsPtr Args::Acquire() { return ArgsPtr(Pool::Take().release()); }

// The next request gets this same object, so a field added to the class must be cleared here too.
void Args::Reset() {
  args_.clear();
  ctxt_.clear();
  xtra_.reset();
  i18n_.reset();
}

Args& Args::WithLocalizer(platform::Printer printer) {
  i18n_ = std::move(printer);
  return *this;
}

void Args::Set(std::string_view name, arg values) {
  args_.insert_or_assign(internal::Key(name), std::move(values));
}

Args& Args::WithContext(std::string_view name, std::any value) {
  ctxt_.insert_or_assign(internal::Key(name), std::move(value));
  return *this;
}

bool Args::Has(std::string_view name) const { return args_.contains(internal::Key(name)); }

// Null for a missing entry and for an empty list alike, whereas Has is true for an empty list.
const param::Value* Args::Value(std::string_view name) const {
  const arg* values = Values(name);
  return values == nullptr || values->empty() ? nullptr : &values->front();
}

const arg* Args::Values(std::string_view name) const {
  const auto it = args_.find(internal::Key(name));
  return it == args_.end() ? nullptr : &it->second;
}

std::string Args::Extra(std::string_view name) const {
  if (!xtra_) return {};
  const auto it = xtra_->find(std::string(name));
  return it == xtra_->end() || it->second.empty() ? std::string() : it->second.front();
}

bool Args::HasContext(std::string_view name) const { return Context(name) != nullptr; }

const std::any* Args::Context(std::string_view name) const {
  const auto it = ctxt_.find(internal::Key(name));
  return it == ctxt_.end() ? nullptr : &it->second;
}

std::vector<std::string> Args::Keys() const {
  std::vector<std::string> out;
  out.reserve(args_.size());
  for (const auto& [k, v] : args_) out.push_back(k);
  return out;
}

// Removes the typed argument only; an extra or a context value of the same name stays.
void Args::Del(std::string_view name) {
  const auto it = args_.find(internal::Key(name));
  if (it != args_.end()) args_.erase(it);
}

platform::Json Args::ToJson() const {
  std::map<std::string, platform::Json> members;
  if (xtra_) {
    for (const auto& [k, texts] : *xtra_) members[k] = platform::Json(texts);
  }
  // Runs after the extras so that typed lists win: extra id ["7"] and argument id [7] give [7].
  for (const auto& [k, values] : args_) {
    platform::Json list = platform::Json::array();
    for (const param::Value& v : values) list.push_back(v.ToJson());
    members[k] = std::move(list);
  }
  return platform::SortedObject(members);
}

std::string Args::String() const {
  try {
    return platform::WriteJson(ToJson());
  } catch (...) {
    return gavel::ErrorOf(std::current_exception()).Text();
  }
}

namespace detail {
void RaiseMismatch(std::string_view name, const param::Value& got, const platform::Arg& want) {
  gavel::Raise(platform::Sprintf("arg.gets: type of '%s' is '%T', not '%T'", name, got, want));
}
}  // namespace detail

}  // namespace tiller::arg
