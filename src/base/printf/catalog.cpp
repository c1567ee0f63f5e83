// The per-language catalogues and the printers over them.
#include <map>
#include <memory>
#include <mutex>

#include "base/printf/printf.h"
#include "base/snapshot.h"

namespace platform {

namespace {

using Catalogs = std::map<std::string, std::shared_ptr<const Catalog>, std::less<>>;

// The process-wide catalogues, written at start-up. Every request makes a printer, on every
// loop: a snapshot, so that making one takes no lock and writes nothing another loop reads.
Snapshot<Catalogs>& TheCatalogs() {
  static Snapshot<Catalogs> c{std::make_shared<const Catalogs>()};
  return c;
}

}  // namespace

void SetCatalog(const std::string& tag, Catalog catalog) {
  static std::mutex writers;  // orders concurrent writers among themselves
  const std::lock_guard lock(writers);
  auto next = std::make_shared<Catalogs>(*TheCatalogs().Load());
  (*next)[tag] = std::make_shared<const Catalog>(std::move(catalog));
  TheCatalogs().Store(std::move(next));
}

Printer::Printer(std::string tag) : tag_(std::move(tag)) {
  const std::shared_ptr<const Catalogs> all = TheCatalogs().Load();
  // The tag itself, else its shorter forms ("zh-Hans-CN" finds "zh-Hans").
  std::string_view t = tag_;
  while (!t.empty()) {
    if (auto it = all->find(t); it != all->end()) {
      // Held through the snapshot's count, which is this thread's, not the catalogue's.
      catalog_ = std::shared_ptr<const Catalog>(all, it->second.get());
      return;
    }
    const std::size_t dash = t.rfind('-');
    if (dash == std::string_view::npos) break;
    t = t.substr(0, dash);
  }
}

std::string_view Printer::Translate(std::string_view key) const {
  if (catalog_) {
    if (auto it = catalog_->find(key); it != catalog_->end()) return it->second;
  }
  return key;
}

std::string Printer::Format(std::string_view key, std::span<const Arg> args) const {
  return platform::Format(Translate(key), args);
}

}  // namespace platform
