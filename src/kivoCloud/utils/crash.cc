/*
 * Ends the process after logging an exception that escaped, and turns the exception being handled
 * into the text for that log.
 */
#include "kivoCloud/utils/crash.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "klog/klog.h"
#include "klog/stacks.h"

namespace kivoCloud::utils {

void Crash(const std::string& what) {
  static std::mutex mu;
  // The mutex is never unlocked, so a second thread that calls Crash blocks here until _Exit ends
  // the process.
  mu.lock();  // held until the process ends, so crashing threads don't interleave
  klog::Errorf("panic caught: %s", what);
  klog::Error("Stack trace: " + klog::Stack());
  klog::Flush();
  std::fflush(nullptr);
  // _Exit runs no atexit handlers or static destructors, which is why the logs and stdio are
  // flushed by hand first.
  std::_Exit(1);
}

std::string CurrentExceptionText() {
  try {
    // Rethrows the current exception, so this must be called inside a catch handler; with no
    // exception in flight, throw; calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown exception";
    int status = 0;
    // __cxa_demangle returns malloc'd memory, which is freed below; if demangling fails, the
    // mangled name is used.
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string text = status == 0 && name != nullptr ? name : type->name();
    std::free(name);
    return "exception of type " + text;
  }
}

}  // namespace kivoCloud::utils
