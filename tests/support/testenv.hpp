// Where the integration tests find the servers that scripts/services started.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testenv {

// The variable's value; fails the current test when it is not set, so that a
// missing server is reported rather than silently skipped.
inline std::string Require(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set: start the servers with scripts/services start";
    return {};
  }
  return v;
}

inline std::string PostgresDSN() { return Require("TARNHOLD_TEST_POSTGRES_DSN"); }
inline std::string RedisAddr() { return Require("TARNHOLD_TEST_REDIS_ADDR"); }
inline std::string RedisPassword() { return Require("TARNHOLD_TEST_REDIS_PASSWORD"); }

// The folder of recorded WebAuthn responses (TARNHOLD_WEBAUTHN_VECTORS, which
// scripts/test sets); empty when the variable is not set, and the tests then
// skip. Never fails by itself: it is also read while tests are being listed.
inline std::filesystem::path WebAuthnVectors() {
  const char* v = std::getenv("TARNHOLD_WEBAUTHN_VECTORS");
  return v != nullptr ? std::filesystem::path(v) : std::filesystem::path();
}

}  // namespace testenv
