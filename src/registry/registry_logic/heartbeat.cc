/*
 * Runs the upload heartbeat. The constructor starts a jthread that waits one period at a time and
 * touches the upload after each wait, then registers a context callback that requests the thread's
 * stop. Stop drops that registration before it joins the thread.
 */
#include "registry/registry_logic/heartbeat.h"

#include <condition_variable>
#include <mutex>

#include "klog/klog.h"

namespace registry_logic {

heartbeat::heartbeat(const context::Context& ctx, std::shared_ptr<storage::VersionUpload> upload,
                     std::chrono::nanoseconds period, std::string vm_id) {
  if (period <= std::chrono::nanoseconds::zero()) return;
  thread_ = std::jthread(
      [ctx, upload = std::move(upload), period, vm_id = std::move(vm_id)](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any wake;
        while (true) {
          {
            std::unique_lock lock(mu);
            // The predicate is always false, so the wait ends only when the period runs out or a
            // stop is requested, and a stop wakes it at once.
            wake.wait_for(lock, stop, period, [] { return false; });
          }
          if (stop.stop_requested()) return;
          if (errors::Error err = upload->Touch(ctx)) {
            klog::Errorf("failed to touch version upload progress file for vm %s: %s", vm_id, err);
          }
        }
      });
  stopOnDone_ =
      ctx.OnDone([source = thread_.get_stop_source()]() mutable { source.request_stop(); });
}

void heartbeat::Stop() {
  stopOnDone_.Reset();
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace registry_logic
