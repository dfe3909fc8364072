// Which threads may block. The runtime's threads run every task of the process, so a
// call there that waits on the disk or on a lock held across processes stalls all the
// tasks behind it; such work goes to the blocking pool. The runtime marks its threads,
// and a function that may block calls `expect_may_block` first: in the sanitizer build
// (where the compiler defines __SANITIZE_ADDRESS__) a call on a marked thread prints the
// function's name and the caller's stack and aborts; elsewhere the check costs nothing.
// Header only, so that the layers below the runtime can check without linking it.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace tarv::async {

namespace detail {
inline thread_local bool t_runtime_thread = false;
}  // namespace detail

// Marks the calling thread as one of a runtime's for the guard's life.
class RuntimeThreadMark {
 public:
  RuntimeThreadMark() : was_(detail::t_runtime_thread) { detail::t_runtime_thread = true; }
  ~RuntimeThreadMark() { detail::t_runtime_thread = was_; }
  RuntimeThreadMark(const RuntimeThreadMark&) = delete;
  RuntimeThreadMark& operator=(const RuntimeThreadMark&) = delete;

 private:
  bool was_;
};

inline bool on_runtime_thread() { return detail::t_runtime_thread; }

// `what` names the blocking function, as the abort's message shows it.
inline void expect_may_block([[maybe_unused]] const char* what) {
#if defined(__SANITIZE_ADDRESS__)
  if (!detail::t_runtime_thread) return;
  std::fprintf(stderr, "%s blocks and was called on a runtime thread; run it on the blocking pool\n", what);
  __sanitizer_print_stack_trace();
  std::abort();
#endif
}

}  // namespace tarv::async
