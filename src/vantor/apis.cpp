#include "vantor/apis.h"

#include "vantor/api_auth.h"
#include "vantor/api_device.h"
#include "vantor/api_login.h"
#include "vantor/api_syslog.h"
#include "vantor/api_version.h"

namespace vantor {

void DeclareAPIs(const std::vector<platform::http::Mux*>& muxes) {
  api_auth::declare(muxes);
  api_device::declare(muxes);
  api_login::declare(muxes);
  api_syslog::declare(muxes);
  api_version::declare(muxes);
}

}  // namespace vantor
