// bcrypt password hashes through libcrypt ("$2b$" hashes). bcrypt reads at most 72 bytes of a
// password, so both calls refuse longer passwords instead of letting the rest go unread.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace crypto::bcrypt {

// The most bytes of a password that bcrypt reads.
inline constexpr size_t kMaxPasswordLength = 72;

// "hashedPassword is not the hash of the given password"
extern const errors::Error ErrMismatchedHashAndPassword;
// "password length exceeds 72 bytes"
extern const errors::Error ErrPasswordTooLong;

// A "$2b$" hash of password with a fresh random salt at the given cost (4 to 31).
errors::Result<std::string> GenerateFromPassword(std::string_view password, int cost);

// "bcrypt: too many comparisons waiting"
extern const errors::Error ErrBusy;

// Empty when hash is the bcrypt hash of password, else ErrMismatchedHashAndPassword (also for a
// password longer than 72 bytes or holding a NUL byte) or the error of an unusable hash. The
// comparison runs on the process's CPU pool (platform::sync::WorkPool::Cpu, the caller waits);
// ErrBusy, at once, when that pool's queue is full.
errors::Error CompareHashAndPassword(std::string_view hash, std::string_view password);

}  // namespace crypto::bcrypt
