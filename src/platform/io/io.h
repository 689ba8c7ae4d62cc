// Reader: the one byte-stream interface through which request bodies, upload parts and stored
// files move, in bounded chunks, so that files of any size pass in constant memory.
#pragma once

#include <cstddef>

#include "platform/errors/errors.h"

namespace io {

class Reader {
 public:
  virtual ~Reader() = default;
  // Fills up to n bytes of buf and answers how many it filled; 0 (for n > 0) is the end of the
  // stream and is never answered before it.
  virtual errors::Result<size_t> Read(char* buf, size_t n) = 0;
};

}  // namespace io
