// The errors of the key exchange: userError marks what the request caused (answered 400 with its
// text); UakTapUnavailable is the client's error when a server has no exchange endpoint.
#pragma once

#include <string>

#include "platform/errors/errors.h"

namespace kivoCloud::tap {

class userError : public errors::ErrorNode {
 public:
  explicit userError(std::string msg) : msg(std::move(msg)) {}
  std::string Message() const override { return msg; }

 private:
  std::string msg;
};

extern const errors::Error ErrKeyExpired;         // "key expired"
extern const errors::Error ErrTokenDoesNotExist;  // "token does not exist"

class UakTapUnavailable : public errors::ErrorNode {
 public:
  explicit UakTapUnavailable(std::string msg) : msg(std::move(msg)) {}
  std::string Message() const override { return msg; }

 private:
  std::string msg;
};

}  // namespace kivoCloud::tap
