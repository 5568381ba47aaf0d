// InternalFault: a broken invariant inside the native code, never a problem with the input.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace vandrel {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// libstdc++ offers std::source_location only to compilers that have __builtin_source_location
// (g++ 11, clang 15); the fuzzers build with clang 14. The builtins below give the same answer.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
};
#endif

// Thrown only for impossible states; caught at the Python boundary and raised there as the
// module's internal-fault exception. Records where and on which thread it happened, because
// a fault on a pool worker is reported later on the calling thread.
class InternalFault : public std::runtime_error {
 public:
  InternalFault(const std::string& message, SourceLocation where);

  const char* file() const { return file_; }
  std::uint_least32_t line() const { return line_; }
  std::uint64_t thread_id() const { return thread_id_; }

 private:
  const char* file_;
  std::uint_least32_t line_;
  std::uint64_t thread_id_;
};

// Out of line: throwing emits a lot of code and the callers are hot paths.
[[noreturn]] void throw_internal_fault(
    const std::string& message, SourceLocation where = SourceLocation::current());

// The kernel's id of the calling thread, as diagnostics print it.
std::uint64_t current_thread_id();

}  // namespace vandrel
