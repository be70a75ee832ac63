// DecodeBody on the bodies of a passkey login: begin (one e-mail member) and
// finish (a ceremony id and the browser's assertion kept as raw text).
#include <benchmark/benchmark.h>

#include <string>

#include "server/body.hpp"

namespace {

const std::string kBeginBody = R"({"email":"bench-123@login.bench"})";

std::string FinishBody() {
  const std::string b64(342, 'A');  // an ES256 assertion's members, base64url
  return R"({"txn_id":"3q2-7wEAAAB5tV8iTqzWc0lQ0GJ6pXRr","response":{"id":"mX0aS2q0x7y3Qk1R",)"
         R"("rawId":"mX0aS2q0x7y3Qk1R","type":"public-key","response":{"clientDataJSON":")" +
         b64 +
         R"(","authenticatorData":"SZYN5YgOjGh0NBcPZHZgW4_krrmihjLHmVzzuoMdl2MFAAAAAQ",)"
         R"("signature":")" +
         b64.substr(0, 96) + R"(","userHandle":"dXNlci0xMjM"},"clientExtensionResults":{}}})";
}

void BM_DecodeLoginBegin(benchmark::State& state) {
  for (auto _ : state) {
    std::string email;
    benchmark::DoNotOptimize(server::DecodeBody(kBeginBody, {server::TextField("email", &email)}));
    benchmark::DoNotOptimize(email);
  }
}
BENCHMARK(BM_DecodeLoginBegin);

void BM_DecodeLoginFinish(benchmark::State& state) {
  const std::string body = FinishBody();
  for (auto _ : state) {
    std::string txn, response;
    benchmark::DoNotOptimize(server::DecodeBody(
        body, {server::TextField("txn_id", &txn), server::RawField("response", &response)}));
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_DecodeLoginFinish);

}  // namespace

BENCHMARK_MAIN();
