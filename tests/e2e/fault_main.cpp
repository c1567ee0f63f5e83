// The service binary with one more endpoint, GET "/api/e2e/fault", whose action raises a
// failure, so that the end-to-end tests can follow a failure raised in an action to the
// event service. Built for the tests only: the service's own main.cpp is compiled into it
// with its entry point renamed to VantorMain, and nothing else differs.
#include "gavel/gavel.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/tiller.h"

int VantorMain(int argc, char** argv);

namespace {

constexpr char kFaultText[] = "e2e fault: raised in an action";

tiller::ActionResult RaiseFault(tiller::arg::Args&, platform::http::ResponseWriter&,
                                platform::http::Request&) {
  gavel::Raise(kFaultText);
}

}  // namespace

int main(int argc, char** argv) {
  tiller::Register(
      tiller::api::New("/api/e2e/fault")
          ->WithHandlers(
              tiller::handler::GET()->WithActions(RaiseFault)->WithHelp("raises a failure")));
  return VantorMain(argc, argv);
}
