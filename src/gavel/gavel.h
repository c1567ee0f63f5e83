// The error flow of the system: code asserts instead of passing error results up.
//
// `Assert` and `Ensure` raise a `Failure` (an exception holding an `Error` and the call stack
// of the raise point, captured unsymbolised and symbolised only when reported). `Catch`,
// placed at a routine's boundary as a function that runs the routine's body, stops a
// passing failure, turns it into an `Error`, hands it to the routine's result or handler and
// reports it through the process-wide report writer (with the raise point's stack at report
// level 2). Everything here is safe for concurrent use; the report writer is installed once
// at start-up.
#pragma once

#include <any>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/printf/printf.h"

namespace gavel {

class Stack;

// An error value: a text, or none. Copies share one error, so a raised error that is caught
// is the same error (same text, same raise point).
class Error {
 public:
  Error() = default;  // none
  explicit Error(std::string text);
  static Error New(std::string text) { return Error(std::move(text)); }

  explicit operator bool() const { return impl_ != nullptr; }
  bool operator==(const Error& o) const { return impl_ == o.impl_; }
  // The error's text ("" for none).
  const std::string& Text() const;
  // The call stack of the point where this error was first raised, or null.
  std::shared_ptr<const Stack> RaisePoint() const;
  platform::Arg ToArg() const { return platform::Arg::Named(Text(), "*errors.errorString"); }

 private:
  friend class Failure;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// What a raise throws. Holds the error and the stack of the raise point.
class Failure : public std::exception {
 public:
  // Captures the current stack as the error's raise point unless it already has one.
  explicit Failure(Error error);
  const Error& error() const { return error_; }
  const char* what() const noexcept override { return error_.Text().c_str(); }

 private:
  Error error_;
};

// A captured call stack; symbolised on demand.
class Stack {
 public:
  // Captures the stack of the caller.
  static std::shared_ptr<const Stack> Capture();
  // One line per frame, innermost first, "(file:line) function"; frames of this library, of
  // the run-time support and of shared libraries (the C library's thread start) are left
  // out. A frame without debug information names the program's file and line 0, its
  // function taken from the symbol table.
  std::vector<std::string> Lines() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

[[noreturn]] void Raise(Error error);
[[noreturn]] void Raise(std::string text);

// Raises "assertion failed" when cond is false.
void Assert(bool cond);
// Raises an error with the formatted message when cond is false.
template <typename... A>
void Assert(bool cond, std::string_view format, const A&... args) {
  if (!cond) Raise(platform::Sprintf(format, args...));
}
// Raises err itself when it is an error.
void Assert(const Error& err);
// Raises a new error with the formatted message when err is an error; err itself when the
// message comes out empty.
template <typename... A>
void Assert(const Error& err, std::string_view format, const A&... args) {
  if (!err) return;
  std::string text = platform::Sprintf(format, args...);
  if (text.empty()) Raise(err);
  Raise(std::move(text));
}

// Values handed on by Ensure, read into typed variables with Scan.
class Vals {
 public:
  Vals() = default;
  explicit Vals(std::vector<std::any> values) : values_(std::move(values)) {}
  std::size_t size() const { return values_.size(); }
  const std::vector<std::any>& values() const { return values_; }

  // Stores the values, in order, into dests, converting between numeric types and between
  // text forms. Raises "gavel:vals.scan(): number of arguments mismatch" (writing nothing)
  // or "gavel:vals.scan(): argument type mismatch" (leaving earlier dests written).
  template <typename... T>
  void Scan(T&... dests) const {
    if (sizeof...(T) != values_.size()) Raise("gavel:vals.scan(): number of arguments mismatch");
    std::size_t i = 0;
    (ScanOne(values_[i++], dests), ...);
  }

 private:
  template <typename T>
  static void ScanOne(const std::any& v, T& dest);
  std::vector<std::any> values_;
};

namespace detail {
bool AnyToNumber(const std::any& v, long double& out);
bool AnyToText(const std::any& v, std::string& out);
[[noreturn]] void RaiseScanMismatch();
template <typename T>
std::any ToAny(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view> &&
                !std::is_same_v<T, std::nullptr_t>)
    return std::string(std::string_view(v));
  else
    return v;
}
}  // namespace detail

template <typename T>
void Vals::ScanOne(const std::any& v, T& dest) {
  if (!v.has_value()) detail::RaiseScanMismatch();
  if (const T* same = std::any_cast<T>(&v)) {
    dest = *same;
    return;
  }
  if constexpr (std::is_arithmetic_v<T>) {
    long double n;
    if (detail::AnyToNumber(v, n)) {
      dest = static_cast<T>(n);
      return;
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (detail::AnyToText(v, dest)) return;
  } else if constexpr (std::is_same_v<T, std::vector<unsigned char>>) {
    std::string s;
    if (detail::AnyToText(v, s)) {
      dest.assign(s.begin(), s.end());
      return;
    }
  }
  detail::RaiseScanMismatch();
}

// Checks the last value (true or no error passes; false raises "ensure not ok"; an error
// raises that error) and returns the values before it.
template <typename... A>
Vals Ensure(const A&... values) {
  if constexpr (sizeof...(A) == 0) {
    Raise("gavel:ensure(): missing values");
  } else {
    std::vector<std::any> all{detail::ToAny(values)...};
    const std::any last = std::move(all.back());
    all.pop_back();
    if (const bool* b = std::any_cast<bool>(&last)) {
      if (!*b) Raise("ensure not ok");
    } else if (const Error* e = std::any_cast<Error>(&last)) {
      if (*e) Raise(*e);
    } else {
      Raise("gavel:ensure(): last value must be of type bool or error");
    }
    return Vals(std::move(all));
  }
}

// Runs body; a failure raised in it (a Failure, any other exception: its text) is stopped,
// reported at the report level, and returned. Returns none when body ended normally.
Error Catch(const std::function<void()>& body);
// As above; the error is stored into result only when there is one.
void Catch(const std::function<void()>& body, Error& result);
// As above; handler is called always (with none when nothing was raised) and its result
// replaces the error before it is reported and returned.
Error Catch(const std::function<void()>& body, const std::function<Error(Error)>& handler);

// The error a caught exception stands for (for boundaries that must catch themselves).
Error ErrorOf(const std::exception_ptr& ex);

// The call stack of the caller, one "(file:line) function" line per frame.
std::vector<std::string> Trace();

// A sink for report texts; must accept whole texts from many threads at once.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view text) = 0;
};
std::shared_ptr<Writer> Stderr();
std::shared_ptr<Writer> Stdout();

// Installs the report writer (null: none). The report level becomes 0 for none, 1 for the
// standard streams and 2 for any other writer.
void SetLogWriter(std::shared_ptr<Writer> writer);
int ReportLevel();

// Formats one report text (a newline is added unless present) and writes it in one write.
template <typename... A>
void Log(std::string_view format, const A&... args);
void LogText(std::string text);

template <typename... A>
void Log(std::string_view format, const A&... args) {
  LogText(platform::Sprintf(format, args...));
}

}  // namespace gavel
