#include "gavel/gavel.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "gavel/symbols.h"

// gcc's libbacktrace, which Boost.Stacktrace's backtrace library carries and exports. Its
// header sits in gcc's private include directory, which other compilers do not search, so the
// three calls used here are declared as that header declares them.
extern "C" {
struct backtrace_state;
using backtrace_error_callback = void (*)(void* data, const char* msg, int errnum);
using backtrace_full_callback = int (*)(void* data, std::uintptr_t pc, const char* filename,
                                        int lineno, const char* function);
using backtrace_syminfo_callback = void (*)(void* data, std::uintptr_t pc, const char* symname,
                                            std::uintptr_t symval, std::uintptr_t symsize);
backtrace_state* backtrace_create_state(const char* filename, int threaded,
                                        backtrace_error_callback error_callback, void* data);
int backtrace_pcinfo(backtrace_state* state, std::uintptr_t pc, backtrace_full_callback callback,
                     backtrace_error_callback error_callback, void* data);
int backtrace_syminfo(backtrace_state* state, std::uintptr_t addr,
                      backtrace_syminfo_callback callback, backtrace_error_callback error_callback,
                      void* data);
}

namespace gavel {

struct Error::Impl {
  std::string text;
  std::shared_ptr<const Stack> raise_point;  // set once, at the first raise (atomic access)
};

Error::Error(std::string text) : impl_(std::make_shared<Impl>()) { impl_->text = std::move(text); }

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return impl_ ? impl_->text : kEmpty;
}

std::shared_ptr<const Stack> Error::RaisePoint() const {
  return impl_ ? std::atomic_load(&impl_->raise_point) : nullptr;
}

Failure::Failure(Error error) : error_(std::move(error)) {
  if (!error_) error_ = Error("");
  if (std::atomic_load(&error_.impl_->raise_point)) return;
  std::shared_ptr<const Stack> none;
  std::atomic_compare_exchange_strong(&error_.impl_->raise_point, &none, Stack::Capture());
}

struct Stack::Impl {
  boost::stacktrace::stacktrace frames;
};

std::shared_ptr<const Stack> Stack::Capture() {
  auto s = std::make_shared<Stack>();
  auto impl = std::make_shared<Impl>();
  impl->frames = boost::stacktrace::stacktrace();
  s->impl_ = std::move(impl);
  return s;
}

namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The object file (program or shared library) that holds addr; null when none does.
const void* ObjectOf(const void* addr) {
  Dl_info info{};
  if (dladdr(addr, &info) == 0) return nullptr;
  return info.dli_fbase;
}

// The object this library is linked into: the program's own code, as against the C library,
// the C++ run-time and other shared libraries.
const void* OwnObject() {
  static const void* const own = ObjectOf(reinterpret_cast<const void*>(&ObjectOf));
  return own;
}

// Frames that only show how the report was made or how the program runs: this library, the
// run-time support and whatever lives outside the program (the C library's thread start).
// object: the object file that holds the frame.
bool Hidden(const std::string& name, const std::string& file, const void* object) {
  static constexpr std::string_view kPrefixes[] = {
      "gavel::",  "boost::stacktrace::", "std::", "__libc_", "__gnu_cxx::", "_start", "__cxa_",
      "_Unwind_",
  };
  if (name.empty()) return true;
  for (auto p : kPrefixes)
    if (StartsWith(name, p)) return true;
  if (object != OwnObject()) return true;
  if (file.find("/gavel/gavel.") != std::string::npos) return true;
  // Paths of the C library's own build and of installed headers.
  return StartsWith(file, "./") || StartsWith(file, "/usr/include/");
}

// What libbacktrace tells of one address; the last answer of each kind counts, as the
// frame's own functions of Boost.Stacktrace take it.
struct PcInfo {
  std::string function;
  std::string file;
  std::size_t line = 0;
};

int OnPcInfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto& info = *static_cast<PcInfo*>(data);
  if (file) info.file = file;
  if (function) info.function = function;
  info.line = static_cast<std::size_t>(line);
  return 0;
}

void OnSymInfo(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  if (symbol) static_cast<PcInfo*>(data)->function = symbol;
}

void OnBacktraceError(void*, const char*, int) {}  // a frame without information stays unnamed

// The report lines of frame addresses, for the whole process. A libbacktrace state reads the
// program's symbol table and debug information once and keeps them until the process ends;
// Boost.Stacktrace makes one per thread that names a frame, so a burst of failures on many
// threads paid that time and memory on each. Here one state serves every thread (under
// sym_mu_), and the lines made are kept per address, so that a burst of equal failures
// resolves each address once and then only looks it up. At most kCachedFrames addresses are
// kept; past that the cache starts afresh.
class Symbols {
 public:
  static Symbols& Get() {
    static Symbols symbols;
    return symbols;
  }

  void Load() {
    std::lock_guard lock(sym_mu_);
    (void)Resolve(reinterpret_cast<const void*>(&LoadSymbols));
  }

  std::vector<std::string> Lines(const boost::stacktrace::stacktrace& frames) {
    // Per frame: not looked up yet (nullopt), hidden (empty line), or its line.
    std::vector<std::optional<Line>> found(frames.size());
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < frames.size(); ++i) missing.push_back(i);
    LookUp(frames, found, missing);
    if (!missing.empty()) {
      std::lock_guard lock(sym_mu_);
      // Threads of a burst miss the same frames: the first to get here names them, the
      // others find them cached.
      LookUp(frames, found, missing);
      for (const std::size_t i : missing) found[i] = Resolve(frames[i].address());
      std::unique_lock cache_lock(cache_mu_);
      if (cache_.size() + missing.size() > kCachedFrames) cache_.clear();
      for (const std::size_t i : missing) cache_.emplace(frames[i].address(), *found[i]);
    }
    std::vector<std::string> lines;
    for (std::optional<Line>& line : found)
      if (*line) lines.push_back(std::move(**line));
    return lines;
  }

 private:
  using Line = std::optional<std::string>;  // none: a hidden frame
  static constexpr std::size_t kCachedFrames = 4096;

  Symbols() = default;

  // Fills found[i] of each frame i in missing that is cached, leaving the others in missing.
  void LookUp(const boost::stacktrace::stacktrace& frames, std::vector<std::optional<Line>>& found,
              std::vector<std::size_t>& missing) {
    std::shared_lock lock(cache_mu_);
    std::erase_if(missing, [&](std::size_t i) {
      const auto it = cache_.find(frames[i].address());
      if (it == cache_.end()) return false;
      found[i] = it->second;
      return true;
    });
  }

  // sym_mu_ held. Names the frame as Boost.Stacktrace's frame does: the dynamic symbol that
  // holds it, else the symbol table's, else the debug information's function.
  Line Resolve(const void* addr) {
    if (!addr) return std::nullopt;
    Dl_info object{};
    if (dladdr(addr, &object) == 0) object = Dl_info{};
    if (object.dli_fbase != OwnObject()) return std::nullopt;  // hidden whatever its name
    if (!state_) state_ = backtrace_create_state(nullptr, 0, OnBacktraceError, nullptr);
    PcInfo info;
    const auto pc = reinterpret_cast<std::uintptr_t>(addr);
    if (state_ && backtrace_pcinfo(state_, pc, OnPcInfo, OnBacktraceError, &info) == 0 &&
        !object.dli_sname)
      backtrace_syminfo(state_, pc, OnSymInfo, OnBacktraceError, &info);
    const char* symbol = object.dli_sname ? object.dli_sname : info.function.c_str();
    const std::string name = *symbol ? boost::core::demangle(symbol) : std::string();
    if (Hidden(name, info.file, object.dli_fbase)) return std::nullopt;
    // Without debug information the symbol table still names the function.
    if (info.file.empty()) info.file = object.dli_fname ? object.dli_fname : "?";
    return platform::Sprintf("(%s:%d) %s", info.file, info.line, name);
  }

  // Taken in this order when both are held.
  std::mutex sym_mu_;           // guards state_ and every call into libbacktrace
  std::shared_mutex cache_mu_;  // guards cache_
  std::unordered_map<const void*, Line> cache_;
  backtrace_state* state_ = nullptr;  // made at the first look-up; never freed
};

}  // namespace

std::vector<std::string> Stack::Lines() const {
  if (!impl_) return {};
  return Symbols::Get().Lines(impl_->frames);
}

void Raise(Error error) { throw Failure(std::move(error)); }
void Raise(std::string text) { throw Failure(Error(std::move(text))); }

void Assert(bool cond) {
  if (!cond) Raise("assertion failed");
}

void Assert(const Error& err) {
  if (err) Raise(err);
}

namespace detail {

bool AnyToNumber(const std::any& v, long double& out) {
#define GAVEL_NUM(T)                       \
  if (const T* p = std::any_cast<T>(&v)) { \
    out = static_cast<long double>(*p);    \
    return true;                           \
  }
  GAVEL_NUM(int)
  GAVEL_NUM(long)
  GAVEL_NUM(long long)
  GAVEL_NUM(unsigned)
  GAVEL_NUM(unsigned long)
  GAVEL_NUM(unsigned long long)
  GAVEL_NUM(short)
  GAVEL_NUM(unsigned short)
  GAVEL_NUM(signed char)
  GAVEL_NUM(unsigned char)
  GAVEL_NUM(float)
  GAVEL_NUM(double)
  GAVEL_NUM(long double)
#undef GAVEL_NUM
  return false;
}

bool AnyToText(const std::any& v, std::string& out) {
  if (const auto* s = std::any_cast<std::string>(&v)) {
    out = *s;
    return true;
  }
  if (const auto* b = std::any_cast<std::vector<unsigned char>>(&v)) {
    out.assign(b->begin(), b->end());
    return true;
  }
  return false;
}

void RaiseScanMismatch() { Raise("gavel:vals.scan(): argument type mismatch"); }

}  // namespace detail

namespace {

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view text) override {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n <= 0) return;  // a failed report write is ignored
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

struct ReportState {
  std::atomic<std::shared_ptr<Writer>> writer{Stderr()};
  std::atomic<int> level{1};
};

ReportState& State() {
  static ReportState state;
  return state;
}

void Report(const Error& err) {
  auto& st = State();
  const int level = st.level.load();
  if (!err || level < 1) return;
  auto writer = st.writer.load();
  if (!writer) return;
  std::string text = err.Text();
  text += '\n';
  if (level >= 2) {
    auto stack = err.RaisePoint();
    for (const auto& line : stack ? stack->Lines() : Trace()) {
      text += "- ";
      text += line;
      text += '\n';
    }
  }
  writer->Write(text);
}

}  // namespace

std::shared_ptr<Writer> Stderr() {
  static const std::shared_ptr<Writer> w = std::make_shared<FdWriter>(2);
  return w;
}

std::shared_ptr<Writer> Stdout() {
  static const std::shared_ptr<Writer> w = std::make_shared<FdWriter>(1);
  return w;
}

void SetLogWriter(std::shared_ptr<Writer> writer) {
  auto& st = State();
  const int level = !writer ? 0 : (writer == Stderr() || writer == Stdout()) ? 1 : 2;
  st.writer.store(std::move(writer));
  st.level.store(level);
}

int ReportLevel() { return State().level.load(); }

void LogText(std::string text) {
  auto writer = State().writer.load();
  if (!writer) return;
  if (text.empty() || text.back() != '\n') text += '\n';
  writer->Write(text);
}

Error ErrorOf(const std::exception_ptr& ex) {
  if (!ex) return {};
  try {
    std::rethrow_exception(ex);
  } catch (const Failure& f) {
    return f.error();
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (const std::string& s) {
    return Error(s);
  } catch (const char* s) {
    return Error(s ? s : "");
  } catch (...) {
    return Error("unknown exception");
  }
}

Error Catch(const std::function<void()>& body, const std::function<Error(Error)>& handler) {
  Error err;
  try {
    body();
  } catch (...) {
    err = ErrorOf(std::current_exception());
  }
  if (handler) err = handler(err);
  Report(err);
  return err;
}

Error Catch(const std::function<void()>& body) { return Catch(body, nullptr); }

void Catch(const std::function<void()>& body, Error& result) {
  Error err = Catch(body, nullptr);
  if (err) result = err;
}

std::vector<std::string> Trace() { return Stack::Capture()->Lines(); }

void LoadSymbols() { Symbols::Get().Load(); }

}  // namespace gavel
