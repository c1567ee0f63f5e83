/*
 * Two interactive commands that move network packages between the database and files, prompting on
 * the given streams. Export collects the package first and then asks where to put it; import
 * checks the file first and then asks for the owner. Both read their answers through ask and raise
 * on failure, except that import prints a message and returns 1 when stat fails on its source.
 */
#include "vantor/console.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>
#include <system_error>

#include "base/json/json.h"
#include "base/printf/printf.h"
#include "cfg/cfg.h"
#include "database/database.h"
#include "gavel/gavel.h"
#include "vantor/back.h"
#include "vantor/node_env.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;

// The limit is tested before a byte is added: a line of exactly 65536 bytes passes, one more
// raises.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr char kDefaultExportDir[] = "export_data";

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Replaces an existing file. The explicit close flushes the buffer before the last check; left to
// the destructor, a failed flush would go unnoticed.
void WriteAll(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) gavel::Raise(platform::Sprintf("open %s: %s", path.string(), std::strerror(errno)));
  out << text;
  out.close();
  if (!out) gavel::Raise(platform::Sprintf("write %s: %s", path.string(), std::strerror(errno)));
}

}  // namespace

// Reads one line and spreads its blank-separated words over targets in order. Missing words store
// empty text or 0, and surplus words are ignored: "a b.json" for one text target stores "a", while
// the whole line is returned. End of input counts as end of line.
std::string ask(std::istream& in, std::ostream& out, std::string_view prompt,
                std::initializer_list<AskTarget> targets) {
  out << prompt << ": " << std::flush;
  std::string line;
  for (;;) {
    const int c = in.get();
    if (c == std::char_traits<char>::eof()) {
      gavel::Assert(!in.bad(), "read standard input: %s", std::strerror(errno));
      break;
    }
    if (c == '\n') break;
    gavel::Assert(line.size() < kMaxLine, "console: input line longer than %d bytes", kMaxLine);
    line.push_back(static_cast<char>(c));
  }
  if (line.ends_with('\r')) line.pop_back();

  std::size_t at = 0;
  for (const AskTarget& target : targets) {
    while (at < line.size() && Blank(line[at])) ++at;
    std::size_t end = at;
    while (end < line.size() && !Blank(line[end])) ++end;
    const std::string_view word = std::string_view(line).substr(at, end - at);
    at = end;
    if (std::string* const* text = std::get_if<std::string*>(&target)) {
      **text = std::string(word);
      continue;
    }
    std::uint64_t& number = *std::get<std::uint64_t*>(target);
    number = 0;
    std::uint64_t n = 0;
    const auto [stop, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
    // The whole word must be a number in range: "42" stores 42, while "42x", "-1" and an
    // overflowing value leave 0.
    if (!word.empty() && ec == std::errc() && stop == word.data() + word.size()) number = n;
  }
  return line;
}

int ConsoleExport(const nimbus::Localizer& loc, std::istream& in, std::ostream& out) {
  out << "导出网络数据..." << std::endl;
  std::string network;
  std::uint64_t owner = 0;
  ask(in, out, "请输入网络标识", {&network});
  ask(in, out, "请输入网络所有者ID", {&owner});
  // An unknown network raises here, before any folder is created.
  const backPackage pkg = GetBackData(network, owner, loc, SharedPackageEnv());
  const std::string text =
      platform::WriteJson(pkg.ToJson(SharedNodeEnv().users), platform::kReplyStyle);

  std::string dir;
  ask(in, out, "请输入导出文件存放目录", {&dir});
  if (dir.empty()) dir = kDefaultExportDir;
  const fs::path folder = cfg::AbsPath(dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  gavel::Assert(!ec, "mkdir %s: %s", folder.string(), ec.message());

  std::string name;
  if (network.empty()) {
    name = std::to_string(owner) + ".json";
  } else {
    // Guards substr, which throws when the name is shorter than the two characters it skips.
    // "B:10" becomes "10.json".
    gavel::Assert(network.size() >= 2, "export: '%s' cannot name a file", network);
    name = network.substr(2) + ".json";
  }
  const fs::path file = folder / name;
  WriteAll(file, text);
  out << platform::Sprintf("导出完成，文件存放在'%s'", file.string()) << std::endl;
  return 0;
}

int ConsoleImport(const nimbus::Localizer& loc, std::istream& in, std::ostream& out) {
  out << "导入网络数据..." << std::endl;
  std::string path;
  ask(in, out, "请输入要导入的文件路径", {&path});
  const fs::path file = cfg::AbsPath(path);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    out << platform::Sprintf("源文件出错: stat %s: %s", file.string(), std::strerror(errno))
        << std::endl;
    return 1;
  }
  std::uint64_t owner = 0;
  ask(in, out, "请输入网络所有者账号ID", {&owner});

  // The operator's file, as the export wrote it: every record and value of any owner.
  auto [pkg, err] = DecodePackage(ReadFileText(file), platform::JsonOrigin::kOwn);
  // Raises before DataImport runs, so a file that does not decode stores nothing.
  gavel::Assert(err);
  if (const std::exception_ptr failed = DataImport(pkg, owner, loc, SharedPackageEnv()))
    std::rethrow_exception(failed);
  out << "导入完成，请前往数据进行查看" << std::endl;
  return 0;
}

}  // namespace vantor
