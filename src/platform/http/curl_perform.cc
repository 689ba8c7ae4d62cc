#include "platform/http/curl_perform.h"

#include <memory>
#include <mutex>

namespace http {

CURLcode PerformUntilDone(CURL* h, CURLM* multi, const context::Context& ctx) {
  if (curl_multi_add_handle(multi, h) != CURLM_OK) return CURLE_FAILED_INIT;
  // The wake-up may run on another thread after the transfer: it then finds no multi handle.
  struct waker {
    std::mutex mu;
    CURLM* multi;
  };
  auto wake = std::make_shared<waker>();
  wake->multi = multi;
  context::Registration woken = ctx.OnDone([wake] {
    std::lock_guard lock(wake->mu);
    if (wake->multi != nullptr) curl_multi_wakeup(wake->multi);
  });
  CURLcode rc = CURLE_OK;
  int running = 1;
  while (running > 0 && !ctx.Done()) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  if (rc == CURLE_OK && running > 0) rc = CURLE_ABORTED_BY_CALLBACK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
  }
  woken.Reset();
  {
    std::lock_guard lock(wake->mu);
    wake->multi = nullptr;
  }
  curl_multi_remove_handle(multi, h);
  return rc;
}

}  // namespace http
