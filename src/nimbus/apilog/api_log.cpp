/*
 * Turns the configured filters into a sampling decision per request and wires recording into the
 * framework. Init must come first: it hangs a compiled matcher on each filter, and Sampler copies
 * those shared matchers into a closure that no longer refers to the ApiLog. Start installs that
 * closure beside a hook feeding a new submitter.
 */
#include "nimbus/apilog/api_log.h"

#include <utility>

#include "base/printf/printf.h"
#include "base/text/ascii.h"
#include "nimbus/apilog/submitter.h"

namespace nimbus {

gavel::Error ApiLog::Init() {
  if (Logger.empty()) return {};
  for (std::size_t i = 0; i < Filter.size(); ++i) {
    ApiLogFilter& f = Filter[i];
    std::vector<sieve::Option> options{sieve::Extended};
    if (f.Fold) options.push_back(sieve::CaseInsensitive);
    auto [matcher, err] = sieve::Compile(f.Expr, options);
    if (err) return gavel::Error(platform::Sprintf("ApiLog.Init(#%d): %v", i, err));
    // Sampler compares with "ua" only, so "UA" must become "ua" here, and an empty subject "path".
    std::string subj = platform::text::AsciiLower(f.Subj);
    if (subj.empty()) subj = "path";
    if (subj != "path" && subj != "ua") {
      return gavel::Error(platform::Sprintf("ApiLog.Init(#%d): invalid 'subj': %s", i, subj));
    }
    auto compiled = std::make_shared<ApiLogFilter::Compiled>();
    compiled->matcher = std::move(matcher);
    // Written only after every check has passed, so a rejected filter keeps its former values
    // while those before it stay compiled.
    f.Subj = std::move(subj);
    f.compiled = std::move(compiled);
  }
  return {};
}

tiller::TraceFlagFunc ApiLog::Sampler(bool debug, double default_rate,
                                      std::function<double()> uniform) const {
  struct Entry {
    bool ua;
    double rate;
    std::shared_ptr<ApiLogFilter::Compiled> compiled;
  };
  std::vector<Entry> entries;
  entries.reserve(Filter.size());
  for (const ApiLogFilter& f : Filter) {
    // Also raises after an Init that returned early on an empty Logger, since that compiles
    // nothing.
    gavel::Assert(f.compiled != nullptr, "ApiLog: filter '%s' not compiled (Init not run)", f.Expr);
    entries.push_back({f.Subj == "ua", f.Rate, f.compiled});
  }
  // Request tasks call the source concurrently, so one passed in must allow that.
  if (!uniform) uniform = tiller::UniformRandom;
  const double start = debug ? 1.0 : default_rate;
  return [entries = std::move(entries), start,
          uniform = std::move(uniform)](const platform::http::Request& r) {
    double rate = start;
    for (const Entry& e : entries) {
      // This string must outlive the match, which sees it through a view.
      const std::string ua = e.ua ? r.header.Get("User-Agent") : std::string();
      bool hit;
      {
        std::lock_guard lock(e.compiled->mu);
        hit = e.compiled->matcher.Match(e.ua ? std::string_view(ua) : std::string_view(r.path));
      }
      if (hit) {
        rate = e.rate;
        break;
      }
    }
    // The strict comparison keeps rate 0 from ever sampling, even on a draw of 0. With rate 0.25,
    // a draw of 0.1 gives 1 and 0.25 gives 0.
    return rate > uniform() ? 1 : 0;
  };
}

std::shared_ptr<apilog::Submitter> ApiLog::Start(const osprey::LogConfig& logging,
                                                 const std::optional<tiller::ServiceInfo>& service,
                                                 double default_rate) const {
  if (Logger.empty()) return nullptr;
  // Built before anything is installed, so a raise here leaves the framework untouched.
  tiller::TraceFlagFunc sampler = Sampler(logging.Debug, default_rate);
  tiller::WithTraceFlagFunc(std::move(sampler));
  tiller::WithServiceInfo(service);
  std::shared_ptr<apilog::Submitter> sub = apilog::NewSubmitter(Logger, logging.Debug);
  tiller::WithPostResponseTrace(apilog::Logger(sub));
  return sub;
}

}  // namespace nimbus
