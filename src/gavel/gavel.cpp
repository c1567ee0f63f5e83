#include "gavel/gavel.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <boost/stacktrace.hpp>
#include <cstdio>
#include <mutex>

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

// The path of the object that holds addr, for frames without debug information.
std::string ObjectPath(const void* addr) {
  Dl_info info{};
  if (dladdr(addr, &info) == 0 || info.dli_fname == nullptr) return "?";
  return info.dli_fname;
}

// Frames that only show how the report was made or how the program runs: this library, the
// run-time support and whatever lives outside the program (the C library's thread start).
bool Hidden(const std::string& name, const std::string& file, const void* addr) {
  static constexpr std::string_view kPrefixes[] = {
      "gavel::",  "boost::stacktrace::", "std::", "__libc_", "__gnu_cxx::", "_start", "__cxa_",
      "_Unwind_",
  };
  if (name.empty()) return true;
  for (auto p : kPrefixes)
    if (StartsWith(name, p)) return true;
  if (ObjectOf(addr) != OwnObject()) return true;
  if (file.find("/gavel/gavel.") != std::string::npos) return true;
  // Paths of the C library's own build and of installed headers.
  return StartsWith(file, "./") || StartsWith(file, "/usr/include/");
}

}  // namespace

std::vector<std::string> Stack::Lines() const {
  std::vector<std::string> lines;
  if (!impl_) return lines;
  for (const auto& f : impl_->frames) {
    std::string name = f.name();
    std::string file = f.source_file();
    if (Hidden(name, file, f.address())) continue;
    // Without debug information the symbol table still names the function.
    if (file.empty()) file = ObjectPath(f.address());
    lines.push_back(platform::Sprintf("(%s:%d) %s", file, f.source_line(), name));
  }
  return lines;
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

}  // namespace gavel
