// Chain: an ordered list of middleware put around handlers, the first one outermost.
#pragma once

#include <functional>
#include <vector>

#include "platform/http/response_writer.h"
#include "platform/mux/mux.h"

namespace kivoCloud::middleware {

using Middleware = mux::Middleware;

class Chain {
 public:
  Chain() = default;
  explicit Chain(std::vector<Middleware> functions) : functions_(std::move(functions)) {}

  void Append(Middleware m) { functions_.push_back(std::move(m)); }
  // handler wrapped by the functions from the last to the first.
  http::Handler Handler(http::Handler handler) const;
  // Replaces the handler of every route the router holds now, sub-routers included, by
  // Handler(that handler). Routes added later are not wrapped.
  void RegisterAllRoutesToMiddleware(mux::Router& router) const;

 private:
  std::vector<Middleware> functions_;
};

inline Chain NewChain(std::vector<Middleware> functions) { return Chain(std::move(functions)); }

}  // namespace kivoCloud::middleware
