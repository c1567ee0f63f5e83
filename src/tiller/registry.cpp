/*
 * Mounts APIs on HTTP muxes and records them in a process-wide map by mount path, from which Specs
 * gathers their descriptions. Registered copies the map under the lock, so Specs calls into the
 * APIs without holding it.
 */
#include <algorithm>
#include <cctype>
#include <mutex>

#include "tiller/tiller.h"

namespace tiller {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, APIPtr> apis;
};
Registry& TheRegistry() {
  // Built on first use, so registration also works during the static initialisation of other
  // source files.
  static Registry r;
  return r;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void Register(APIPtr api, const std::vector<platform::http::Mux*>& muxes) {
  std::vector<platform::http::Mux*> targets = muxes;
  if (targets.empty()) targets.push_back(&platform::http::DefaultMux());
  const std::string& path = api->Endpoint();
  std::vector<std::string> mounts;
  // The "/?" ending makes the last slash optional: "/user/?" is mounted as "/user/" and "/user".
  if (path.size() >= 2 && path.ends_with("/?")) {
    mounts.push_back(path.substr(0, path.size() - 1));
    mounts.push_back(path.substr(0, path.size() - 2));
  } else {
    mounts.push_back(path);
  }
  for (const std::string& mount : mounts) {
    for (platform::http::Mux* mux : targets) {
      mux->Handle(mount, [api](platform::http::ResponseWriter& w, platform::http::Request& r) {
        api->ServeHTTP(w, r);
      });
    }
    Registry& reg = TheRegistry();
    const std::lock_guard lock(reg.mu);
    // Registering the same path again replaces the earlier entry.
    reg.apis[mount] = api;
  }
}

std::map<std::string, APIPtr> Registered() {
  Registry& reg = TheRegistry();
  const std::lock_guard lock(reg.mu);
  return reg.apis;
}

std::vector<ApiSpec> Specs(std::string_view endpoint, std::string_view method,
                           const platform::Printer* printer) {
  const std::map<std::string, APIPtr> apis = Registered();
  std::vector<ApiSpec> out;
  const auto take = [&](const APIPtr& api) {
    for (ApiSpec& s : api->Spec(printer)) {
      if (method.empty() || EqualFold(s.Method, method)) out.push_back(std::move(s));
    }
  };
  // An exact path wins over prefix search: with "/a" and "/a/b" registered, "/a" selects only the
  // first, while "/a/" selects only the second.
  if (auto it = apis.find(std::string(endpoint)); it != apis.end()) {
    take(it->second);
  } else {
    for (const auto& [path, api] : apis) {
      if (path.starts_with(endpoint)) take(api);
    }
  }
  // Stable, so specs with equal endpoint and method keep the order in which they were collected.
  std::stable_sort(out.begin(), out.end(), [](const ApiSpec& a, const ApiSpec& b) {
    if (a.Endpoint != b.Endpoint) return a.Endpoint < b.Endpoint;
    return a.Method < b.Method;
  });
  return out;
}

}  // namespace tiller
