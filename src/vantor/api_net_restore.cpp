/*
 * Imports a posted network package for a given owner. ParsePackage, as the checker of "data",
 * replaces the text with the decoded package, so the handler finds a backPackage in the bag and no
 * string. The handler then parses the owner and passes both to DataImport.
 */
#include "vantor/api_net_restore.h"

#include <cctype>
#include <exception>
#include <limits>

#include "base/printf/printf.h"
#include "gavel/gavel.h"
#include "nimbus/l10n.h"
#include "nimbus/role.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "tilleraux/role.h"
#include "tilleraux/token.h"
#include "vantor/back.h"

namespace vantor::api_net_restore {
namespace {

// Value of a digit or letter in bases up to 36. The 99 for other characters lies above each base
// that ParseOwner uses, so its d >= base test rejects them.
int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

tiller::ActionResult apiNetRestore(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                   platform::http::Request& r) {
  const nimbus::Localizer loc = nimbus::L10N(r);
  const backPackage* pkg = bag.Value("data")->As<backPackage>();
  // Holds only as long as ParsePackage remains the checker of "data" and keeps replacing the text
  // with a backPackage.
  gavel::Assert(pkg != nullptr, "restore: data is no package");
  const std::string text = tiller::arg::Get<std::string>(bag, "owner");
  const std::optional<std::uint64_t> owner = ParseOwner(text);
  gavel::Assert(owner.has_value(), "restore: invalid owner '%s'", text);
  // DataImport hands its failure back as an exception_ptr; rethrowing it keeps the original
  // exception type.
  if (const std::exception_ptr failed = DataImport(*pkg, *owner, loc, SharedPackageEnv()))
    std::rethrow_exception(failed);
  return tiller::Reply(200);
}

tiller::Reply Example() {
  tiller::Reply r(200);
  r.WithHelp("导入成功");
  return r;
}

}  // namespace

tiller::param::CheckResult ParsePackage(const std::string& text) {
  auto [pkg, err] = DecodePackage(text);
  if (err) return tiller::param::CheckResult::Reject(platform::EscapePercent(err.Text()), {});
  return tiller::param::CheckResult::Replace(std::move(pkg));
}

std::optional<std::uint64_t> ParseOwner(std::string_view text) {
  int base = 10;
  // A lone "0" skips this block and reads as decimal zero. "0x1F" loses two characters and gives
  // 31; "017" loses only its zero and gives 15, and "08" fails because 8 is no octal digit.
  if (text.size() > 1 && text[0] == '0') {
    const char kind = static_cast<char>(std::tolower(static_cast<unsigned char>(text[1])));
    base = kind == 'x' ? 16 : kind == 'b' ? 2 : 8;
    text.remove_prefix(kind == 'x' || kind == 'b' || kind == 'o' ? 2 : 1);
  }
  // Catches a bare prefix such as "0x" as well as an empty text.
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    const int d = Digit(c);
    if (d >= base) return std::nullopt;
    // Tests whether n * base + d still fits without computing it, since unsigned overflow would
    // wrap silently. In base 10, n = 1844674407370955161 can take a final 5, giving the 64-bit
    // maximum, but not a 6.
    if (n > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) /
                static_cast<std::uint64_t>(base))
      return std::nullopt;
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return n;
}

void declare(const std::vector<platform::http::Mux*>& muxes) {
  using tiller::param::New;
  // The administrator check sits between ValidateToken and the handler, which does no role check
  // of its own.
  tiller::Register(
      tiller::api::New("/api/net/restore")
          ->WithHandlers(
              tiller::handler::New("POST")
                  ->WithParams(
                      New<std::string>("t")->IsRequired()->WithHelp("访问令牌"),
                      New<std::string>("data")
                          ->IsRequired()
                          ->WithCheckers(tiller::param::NewChecker<std::string>(ParsePackage)
                                             ->WithHelp("符合/api/net/xfer导出的格式"))
                          ->WithHelp("要导入的数据"),
                      New<std::string>("owner")->IsRequired()->WithHelp("网络属主用户ID"))
                  ->WithActions(tilleraux::ValidateToken, tilleraux::RoleIs(nimbus::kRoleAdmin),
                                apiNetRestore)
                  ->WithReplySpec(Example())
                  ->WithHelp("网络数据导入")),
      muxes);
}

}  // namespace vantor::api_net_restore
