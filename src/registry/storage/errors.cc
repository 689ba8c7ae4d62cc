#include "registry/storage/errors.h"

#include "platform/fmt/fmt.h"

namespace storage {

const errors::Error ErrZeroContent = errors::New("zero content");

std::string InvalidNameError::Message() const { return fmt::Sprintf("invalid name %q", Name); }

}  // namespace storage
