#pragma once
// Random credentials of the reference server and their comparison. Session
// tokens and access keys are OpenSSL random bytes in lower-case hex; they are
// compared in constant time so a probe learns nothing from response timing.

#include <string>
#include <string_view>

#include "devserver/api_failure.h"

namespace tavi::devserver {

// `bytes` random bytes as 2*bytes lower-case hex digits.
Result<std::string> randomHex(std::size_t bytes);
// `count` random decimal digits (the e-mail code), uniformly distributed.
Result<std::string> randomDigits(std::size_t count);
// Equal length and equal bytes, in time independent of where they differ.
bool secretEquals(std::string_view a, std::string_view b);
// The SHA-256 of `secret` (raw bytes): the key under which a secret is looked
// up, so that a lookup's time depends on the digest, never on the secret.
std::string secretDigest(std::string_view secret);

}  // namespace tavi::devserver
