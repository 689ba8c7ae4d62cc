/*
 * Both errors are userErrors, so the handlers answer them with 400 and this text.
 */
#include "kivoCloud/tap/errors.h"

namespace kivoCloud::tap {

const errors::Error ErrKeyExpired = errors::Make<userError>("key expired");
const errors::Error ErrTokenDoesNotExist = errors::Make<userError>("token does not exist");

}  // namespace kivoCloud::tap
