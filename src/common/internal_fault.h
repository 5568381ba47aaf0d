// InternalFault: a broken invariant inside the native code, never a problem with the input.
#pragma once

#include <cstdint>
#include <source_location>
#include <stdexcept>
#include <string>

namespace vandrel {

// Thrown only for impossible states; caught at the Python boundary and raised there as the
// module's internal-fault exception. Records where and on which thread it happened, because
// a fault on a pool worker is reported later on the calling thread.
class InternalFault : public std::runtime_error {
 public:
  InternalFault(const std::string& message, std::source_location where);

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
    const std::string& message, std::source_location where = std::source_location::current());

// The kernel's id of the calling thread, as diagnostics print it.
std::uint64_t current_thread_id();

}  // namespace vandrel
