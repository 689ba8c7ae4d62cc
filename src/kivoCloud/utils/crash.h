// The crash guard: the last line of defence around the start-up sequence and the serving task.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace kivoCloud::utils {

// Logs "panic caught: <what>" and "Stack trace: <stack>" at ERROR under a process-wide lock,
// flushes the service log and ends the process with status 1. Never returns; a second crashing
// thread waits on the lock until the process is gone.
[[noreturn]] void Crash(const std::string& what);

// The text of the exception being handled: what() of a std::exception, a thrown string itself,
// else the exception's type name.
std::string CurrentExceptionText();

// Runs fn and returns its result; an exception escaping fn ends the process through Crash.
template <typename F>
std::invoke_result_t<F> HandleCrash(F&& fn) {
  try {
    return std::invoke(std::forward<F>(fn));
  } catch (...) {
    Crash(CurrentExceptionText());
  }
}

}  // namespace kivoCloud::utils
