/*
 * Records a handler's answer in memory. The first WriteHeader fixes Code and snapshots the header,
 * and later calls are ignored. Write and Flush imply status 200.
 */
#include "platform/http/recorder.h"

namespace http {

void ResponseRecorder::WriteHeader(int code) {
  if (WroteHeader) return;
  WroteHeader = true;
  Code = code;
  // Later changes to header_ stay out of ResultHeader.
  sent_ = header_;
}

errors::Result<size_t> ResponseRecorder::Write(std::string_view data) {
  WriteHeader(200);
  Body.append(data);
  return data.size();
}

errors::Error ResponseRecorder::Flush() {
  WriteHeader(200);
  Flushed = true;
  return {};
}

}  // namespace http
