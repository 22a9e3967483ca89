#pragma once
// The SHA-256 of the one core executable the helper may launch, 64 lowercase hex
// digits; fixed at build time (cmake/allowed_core_digest.cmake, target lumenwick_allowed_digest).

namespace lumenwick {

extern const char ALLOWED_CORE_DIGEST[65];

}  // namespace lumenwick
