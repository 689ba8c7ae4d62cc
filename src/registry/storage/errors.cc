/*
 * Defines the sentinel errors shared by every store, and the quoted message that InvalidNameError
 * reports for the refused name.
 */
#include "registry/storage/errors.h"

#include "platform/fmt/fmt.h"

namespace storage {

const errors::Error ErrZeroContent = errors::New("zero content");
const errors::Error ErrNoSpace = errors::New("no space left in the store");

std::string InvalidNameError::Message() const { return fmt::Sprintf("invalid name %q", Name); }

}  // namespace storage
