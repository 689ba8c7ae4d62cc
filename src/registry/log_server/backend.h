// What the log routes need from a store: take entries, name the services that have logs,
// follow a service's current file and archive a service's directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kivoCloud/centralLogging/message.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/io/io.h"
#include "registry/common/line.h"

namespace log_server {

class Backend {
 public:
  virtual ~Backend() = default;
  // Queues one entry for writing, waiting while the queue is full.
  virtual errors::Error IncomingMessage(
      std::shared_ptr<const kivoCloud::centralLogging::Formatable> entry) = 0;
  // The names of the services that have logs; empty when the log root cannot be read.
  virtual std::vector<std::string> ListServices() = 0;
  // Follows the service's current file from at most 1 MiB before its end.
  virtual errors::Result<std::unique_ptr<common::LineSource>> Tail(const std::string& service) = 0;
  // Writes a gzip-compressed tar of the service's directory to out, as it is produced.
  virtual errors::Error Compress(const context::Context& ctx, const std::string& service,
                                 io::Writer& out) = 0;
};

}  // namespace log_server
