// The settings of API-call recording (configuration key "api_log"): the collector's address
// and the rate filters that decide, per request, whether the call is sampled and so sent to
// the collector.
//
// The configuration loader fills an ApiLog and calls Init once; the service start calls
// Start once, which installs the sampler, the service information and the record hook in
// the framework for the life of the process, and starts the hook's submitter on its task
// list. The sampler runs on every request task at
// once; each filter's matcher is used under a lock of that filter. Init returns its failure;
// Start raises when the filters were not compiled.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gavel/gavel.h"
#include "nimbus/apilog/submitter.h"
#include "osprey/log.h"
#include "sieve/sieve.h"
#include "tiller/trace.h"

namespace nimbus {

// One rate filter. The first filter whose pattern matches the request's subject sets the
// sampling rate of that request.
struct ApiLogFilter {
  std::string Subj;   // "path" (also when empty) or "ua", any letter case; normalised by Init
  std::string Expr;   // extended glob pattern
  double Rate = 0;    // fraction sampled: 0 never, 1 or more always
  bool Fold = false;  // match case-insensitively

  // The compiled pattern, shared by copies of the entry; set by Init.
  struct Compiled {
    std::mutex mu;  // Match writes the matcher's state
    sieve::Matcher matcher;
  };
  std::shared_ptr<Compiled> compiled;
};

struct ApiLog {
  std::string Logger;  // the collector as host and port; empty: no recording
  std::vector<ApiLogFilter> Filter;

  // Compiles the filters in order; the first bad one ends it with "ApiLog.Init(#%d): %v" (a
  // bad pattern) or "ApiLog.Init(#%d): invalid 'subj': %s". Does nothing when Logger is
  // empty.
  gavel::Error Init();

  // When Logger is set: installs the sampler (Sampler with the debug mode of logging), the
  // service information (when given) and the record hook of the collector, and returns the
  // hook's submitter (submitter.h), built stopped, for the caller to start; the hook keeps it
  // alive. Otherwise installs nothing and returns null. Raises when Init has not compiled
  // the filters.
  std::shared_ptr<apilog::Submitter> Start(const osprey::LogConfig& logging,
                                           const std::optional<tiller::ServiceInfo>& service,
                                           double default_rate) const;

  // The trace-flag function: 1 (sampled) when the request's rate is above a uniform number
  // in [0, 1), else 0. The rate starts at 1 in debug mode, else at default_rate, and the
  // first matching filter replaces it. uniform defaults to the framework's random source.
  // Raises when Init has not compiled the filters.
  tiller::TraceFlagFunc Sampler(bool debug, double default_rate,
                                std::function<double()> uniform = nullptr) const;
};

}  // namespace nimbus
