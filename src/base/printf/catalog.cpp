// The per-language catalogues and the printers over them.
#include <map>
#include <memory>
#include <mutex>

#include "base/printf/printf.h"

namespace platform {

namespace {

// The process-wide catalogues. Written at start-up; a Printer keeps its own reference, so
// formatting never takes the lock.
struct Catalogs {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const Catalog>, std::less<>> by_tag;
};

Catalogs& TheCatalogs() {
  static Catalogs c;
  return c;
}

}  // namespace

void SetCatalog(const std::string& tag, Catalog catalog) {
  auto shared = std::make_shared<const Catalog>(std::move(catalog));
  Catalogs& c = TheCatalogs();
  const std::lock_guard lock(c.mu);
  c.by_tag[tag] = std::move(shared);
}

Printer::Printer(std::string tag) : tag_(std::move(tag)) {
  Catalogs& c = TheCatalogs();
  const std::lock_guard lock(c.mu);
  // The tag itself, else its shorter forms ("zh-Hans-CN" finds "zh-Hans").
  std::string_view t = tag_;
  while (!t.empty()) {
    if (auto it = c.by_tag.find(t); it != c.by_tag.end()) {
      catalog_ = it->second;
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
