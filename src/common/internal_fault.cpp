// InternalFault construction and the thread id it records.
#include "common/internal_fault.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace vandrel {

// The thread id is read when the fault is built, so it names the thread that raised it, even when
// reported elsewhere.
InternalFault::InternalFault(const std::string& message, SourceLocation where)
    : std::runtime_error(message),
      file_(where.file_name()),
      line_(where.line()),
      thread_id_(current_thread_id()) {}

void throw_internal_fault(const std::string& message, SourceLocation where) {
  throw InternalFault(message, where);
}

std::uint64_t current_thread_id() {
  // Asks the kernel through syscall, giving its thread id rather than a pthread handle.
  return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

}  // namespace vandrel
