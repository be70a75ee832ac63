// The cost of FinishLogin (checks, COSE key decoding, signature) against a
// bare OpenSSL verification of the same signature over the same data with a
// ready-made key, for ES256, EdDSA and RS256. The parse of the response is
// measured apart.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include "authn/cose/cose.hpp"
#include "authn/service.hpp"
#include "support/softauthn.hpp"

namespace {

constexpr const char* kOrigin = "http://localhost:8080";

// Holds all that the benchmarks need for one algorithm. The parsed response, the signed data and
// the key belong to the same assertion, so the bare and the full verification check the same
// signature.
struct Fixture {
  std::optional<authn::Service> service;
  authn::WebAuthnUser user;
  authn::CeremonyState state;
  std::string response_json;
  std::optional<authn::AssertionResponse> parsed;
  std::shared_ptr<EVP_PKEY> pkey;
  std::string signed_data;
  std::int64_t alg = 0;
};

// Aborts the whole run, so that a failed setup or check never shows up as a timing.
[[noreturn]] void Die(const std::string& why) {
  std::cerr << why << "\n";
  std::abort();
}

// Runs a whole registration and the start of a login on the first call for an algorithm, then
// returns the cached result. Each benchmark calls it before its loop, which keeps the setup out of
// the timing. References into a std::map stay valid when other algorithms are added. The map has
// no lock, so calls must not overlap.
const Fixture& Get(std::int64_t alg) {
  static std::map<std::int64_t, Fixture> cache;
  auto it = cache.find(alg);
  if (it != cache.end()) return it->second;
  Fixture f;
  f.alg = alg;
  auto svc = authn::Service::New(
      {.rp_id = "localhost", .rp_display_name = "Bench", .rp_origins = {kOrigin}});
  if (!svc) Die(svc.error().text());
  f.service = std::move(*svc);
  f.user.account = {.id = 1,
                    .email = "b@example.com",
                    .username = "b",
                    .webauthn_handle = std::string(32, '\x01')};
  auto cred = softauthn::Credential::Make(alg);

  auto reg = f.service->BeginRegistration(f.user);
  softauthn::RegistrationOptions ro;
  // The simulated authenticator has to answer the challenge just issued, which FinishRegistration
  // gets back through the state.
  ro.challenge_b64url = reg->state.challenge;
  auto reg_parsed = authn::ParseRegistrationResponse(softauthn::RegistrationResponseJSON(cred, ro));
  if (!reg_parsed) Die(reg_parsed.error().text());
  auto record = f.service->FinishRegistration(f.user, reg->state, *reg_parsed);
  if (!record) Die(record.error().text());
  // The new record is the only credential, so credentials[0] below is the key that made the
  // assertion.
  f.user.credentials = {*record};

  auto login = f.service->BeginLogin(f.user);
  f.state = login->state;
  softauthn::AssertionOptions ao;
  ao.challenge_b64url = f.state.challenge;
  ao.user_handle = f.user.WebAuthnID();
  auto assertion = softauthn::MakeAssertion(cred, ao);
  f.response_json = assertion.json;
  auto parsed = authn::ParseAssertionResponse(f.response_json);
  if (!parsed) Die(parsed.error().text());
  f.parsed = std::move(*parsed);

  std::string der = cred.public_key_der();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_PUBKEY moves the pointer it is given past the bytes it read, hence the separate p.
  // EVP_PKEY_free becomes the deleter of the shared pointer.
  f.pkey.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
  // A WebAuthn signature covers the authenticator data followed by the SHA-256 of the client data,
  // in this order.
  f.signed_data = assertion.authenticator_data + authn::cose::SHA256(assertion.client_data_json);
  return cache.emplace(alg, std::move(f)).first->second;
}

// Each iteration finishes the same login from the const fixture, so every round starts from the
// same stored state.
void BM_FinishLogin(benchmark::State& st) {
  const Fixture& f = Get(st.range(0));
  for (auto _ : st) {
    auto r = f.service->FinishLogin(f.user, f.state, *f.parsed);
    if (!r) Die(r.error().text());
    benchmark::DoNotOptimize(r);
  }
}

// One EVP_DigestVerify with the key already decoded: the floor FinishLogin
// cannot go below.
void BM_BareVerify(benchmark::State& st) {
  const Fixture& f = Get(st.range(0));
  const auto* data = reinterpret_cast<const unsigned char*>(f.signed_data.data());
  const auto* sig = reinterpret_cast<const unsigned char*>(f.parsed->signature.data());
  for (auto _ : st) {
    // The context is made and freed inside the loop, so its cost is part of the floor.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // OpenSSL takes no separate digest for Ed25519, which hashes internally; the other two
    // algorithms use SHA-256.
    const EVP_MD* md = f.alg == authn::cose::EdDSA ? nullptr : EVP_sha256();
    int ok =
        EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, f.pkey.get()) == 1 &&
        EVP_DigestVerify(ctx, sig, f.parsed->signature.size(), data, f.signed_data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) Die("bare verify failed");
    benchmark::DoNotOptimize(ok);
  }
}

void BM_ParseAssertion(benchmark::State& st) {
  const Fixture& f = Get(st.range(0));
  for (auto _ : st) {
    auto r = authn::ParseAssertionResponse(f.response_json);
    benchmark::DoNotOptimize(r);
  }
}

// The parts of FinishLogin's cost: decoding the stored COSE key, and the
// signature check through the COSE layer with a decoded key.
void BM_ParseKey(benchmark::State& st) {
  const Fixture& f = Get(st.range(0));
  for (auto _ : st) {
    auto k = authn::cose::ParseKey(f.user.credentials[0].public_key);
    benchmark::DoNotOptimize(k);
  }
}

void BM_CoseVerify(benchmark::State& st) {
  const Fixture& f = Get(st.range(0));
  // Decoded once before the loop, so that only the verification is timed.
  auto key = authn::cose::ParseKey(f.user.credentials[0].public_key).value();
  for (auto _ : st) {
    auto r = authn::cose::Verify(key, f.signed_data, f.parsed->signature);
    if (!r) Die(r.error().text());
  }
}

// Expands to the calls chained onto each BENCHMARK. The arguments are COSE algorithm ids: -7 is
// ES256, -8 is EdDSA and -257 is RS256.
#define ALGS ->Arg(-7)->Arg(-8)->Arg(-257)->ArgName("alg")
BENCHMARK(BM_BareVerify) ALGS;
BENCHMARK(BM_FinishLogin) ALGS;
BENCHMARK(BM_ParseAssertion) ALGS;
BENCHMARK(BM_ParseKey) ALGS;
BENCHMARK(BM_CoseVerify) ALGS;

}  // namespace

BENCHMARK_MAIN();
