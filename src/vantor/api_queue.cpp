/*
 * Lets an internal caller put a datum at the front of a named work queue with a GET request.
 * declare fills a table from queue name to push function and then registers the endpoint; apiQueue
 * only looks names up in that table, so requests can read it side by side without a lock.
 */
#include "vantor/api_queue.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "gavel/gavel.h"
#include "shared/trusted.h"
#include "stats/stats.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/param.h"
#include "tiller/reply.h"
#include "tiller/tiller.h"

namespace vantor::api_queue {
namespace {

using Push = std::function<gavel::Error(std::string_view)>;

// Queue name -> what puts a datum at its front. Filled by declare, read-only afterwards.
std::map<std::string, Push, std::less<>>& Queues() {
  static std::map<std::string, Push, std::less<>> queues;
  return queues;
}

tiller::ActionResult apiQueue(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                              platform::http::Request&) {
  const std::string name = tiller::arg::Get<std::string>(bag, "name");
  if (name.empty()) {
    platform::Json names = platform::Json::array();
    for (const auto& entry : Queues()) names.push_back(entry.first);
    return tiller::TextReply(200, "available queues").WithData(std::move(names));
  }
  const auto queue = Queues().find(name);
  if (queue == Queues().end()) return tiller::TextReply(400, "unknown queue: " + name);
  const std::string data = tiller::arg::Get<std::string>(bag, "data");
  if (data.empty()) return tiller::TextReply(400, "missing 'data'");
  // size() counts bytes, not characters: 128 pass and 129 are refused, and text outside ASCII
  // reaches the limit sooner in UTF-8.
  if (data.size() > kMaxData) {
    return tiller::TextReply(400, "'data' longer than " + std::to_string(kMaxData) + " bytes");
  }
  // The push function returns a full queue as an error, which Assert raises, so 200 is sent only
  // when the datum was taken.
  gavel::Assert(queue->second(data));
  return tiller::Reply(200);
}

}  // namespace

void declare(const std::vector<platform::http::Mux*>& muxes) {
  // The table is filled before Register makes the endpoint reachable, so that no request meets it
  // half built. try_emplace leaves an existing entry alone, which makes a repeated call harmless
  // to the table.
  Queues().try_emplace("stat", [](std::string_view serial) {
    if (stats::TrafficQueue().Unshift(serial)) return gavel::Error();
    return gavel::Error("queue 'stat' is full");
  });
  using tiller::param::New;
  tiller::Register(
      tiller::api::New("/api/queue")
          ->WithHandlers(tiller::handler::GET()
                             ->WithParams(New<std::string>("name")->WithHelp("队列名称"),
                                          New<std::string>("data")->WithHelp("数据"))
                             ->WithAccessControl(shared::TrustedRange(), true)
                             ->WithActions(apiQueue)
                             ->WithHelp("向处理队列头部添加数据（插队），内部API")),
      muxes);
}

}  // namespace vantor::api_queue
