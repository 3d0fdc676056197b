#pragma once

#include <string_view>

namespace varrow {

// Ends the process with status 101 after writing "<expectation>: <description>"
// (or the expectation alone) to standard error. The console lines logged
// before are written first; nothing else is flushed or closed.
[[noreturn]] void fatal(std::string_view expectation, std::string_view description = {});

// The same message for a broken invariant that ends one task only; the caller
// then returns from its task.
void report_task_fault(std::string_view expectation, std::string_view description = {});

}  // namespace varrow
