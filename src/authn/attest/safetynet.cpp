// "android-safetynet": a SafetyNet attestation, a compact JWS signed by
// Google's attest.android.com certificate over a nonce of this registration.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>

#include "authn/attest/formats.hpp"
#include "authn/attest/x509.hpp"
#include "authn/cose/cbor.hpp"
#include "util/encoding.hpp"

namespace authn::attest {
namespace {

// X509_check_host compares this name with the leaf certificate. Without that test, a valid chain
// issued for some other host could sign an attestation.
constexpr const char* kSafetyNetHost = "attest.android.com";

// The attestation is made during the registration ceremony, whose state lives
// at most 120 seconds; an older one belongs to some other ceremony. Google's
// servers set the timestamp, so one from the future is refused outright.
constexpr std::chrono::milliseconds kMaxAge{120'000};

// Ties a JWS alg name to the COSE number that VerifyWithPKey takes. ec_half is 0 for the RSA
// algorithms, whose signature bytes are used as they come; a non-zero value makes VerifySafetyNet
// convert the signature with RawToDER first.
struct JWSAlg {
  const char* name;
  std::int64_t cose;
  std::size_t ec_half;  // ES*: length of r and of s in the raw signature
};
// A name outside this table, such as "none" or "HS256", is refused. ES512 uses 66 bytes per half
// because 521 bits do not fit in 65 bytes (520 bits).
constexpr JWSAlg kJWSAlgs[] = {
    {"RS256", cose::RS256, 0},  {"RS384", cose::RS384, 0},  {"RS512", cose::RS512, 0},
    {"PS256", cose::PS256, 0},  {"PS384", cose::PS384, 0},  {"PS512", cose::PS512, 0},
    {"ES256", cose::ES256, 32}, {"ES384", cose::ES384, 48}, {"ES512", cose::ES512, 66},
};

// JWS carries ECDSA signatures as r || s; OpenSSL verifies DER.
util::Result<std::string> RawToDER(std::string_view raw, std::size_t half) {
  // The halves are told apart by position alone, so the length must be exact: 64 bytes for ES256,
  // 132 for ES512.
  if (raw.size() != 2 * half) return util::Fail("bad ecdsa signature length");
  auto* data = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(data, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(data + half, static_cast<int>(half), nullptr);
  std::string out;
  // ECDSA_SIG_set0 takes r and s over only when it succeeds. After any failure they still belong
  // to this function and are freed below, so they may be nulled only on success; leaving them set
  // there would free them twice.
  if (sig != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(sig, r, s) == 1) {
    r = s = nullptr;  // owned by sig now
    unsigned char* der = nullptr;
    // With der null, i2d_ECDSA_SIG allocates the buffer itself, and OPENSSL_free has to release
    // it.
    const int len = i2d_ECDSA_SIG(sig, &der);
    if (len > 0) out.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
  }
  // The free functions accept null, so this one cleanup path serves success and each kind of
  // failure.
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  // OpenSSL's error queue belongs to the thread; an entry left here could be taken for the failure
  // of a later call.
  ERR_clear_error();
  if (out.empty()) return util::Fail("bad ecdsa signature");
  return out;
}

// `what` only labels the error text. The error_code form of parse reports malformed JSON as a
// value, so bad input becomes a Fail and not an exception.
util::Result<boost::json::object> DecodeJSONPart(std::string_view part, const char* what) {
  auto bytes = util::Base64URLDecode(part);
  if (!bytes) return util::Fail(std::string(what) + ": not base64url");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*bytes, ec);
  if (ec || !v.is_object()) return util::Fail(std::string(what) + ": not a json object");
  return std::move(v.as_object());
}

util::Result<std::vector<Cert>> HeaderCerts(const boost::json::object& header) {
  const boost::json::value* x5c = header.if_contains("x5c");
  if (x5c == nullptr || !x5c->is_array() || x5c->as_array().empty()) {
    return util::Fail("header x5c missing");
  }
  // Tested before any entry is decoded, so an overlong list costs no certificate parsing.
  // CheckChain has the same limit of eight.
  if (x5c->as_array().size() > 8) return util::Fail("header x5c too long");
  std::vector<Cert> certs;
  for (const boost::json::value& entry : x5c->as_array()) {
    if (!entry.is_string()) return util::Fail("header x5c entry is not text");
    const boost::json::string& text = entry.as_string();
    // x5c entries are plain base64, while the three parts of the JWS itself are base64url; the two
    // decoders cannot be swapped.
    auto der = util::Base64Decode(std::string_view(text.data(), text.size()));
    if (!der) return util::Fail("header x5c entry is not base64");
    auto cert = ParseCert(*der);
    if (!cert) return std::unexpected(cert.error().Wrap("header x5c"));
    certs.push_back(std::move(*cert));
  }
  return certs;
}

util::Result<void> CheckPayload(const boost::json::object& payload, const StatementInput& in) {
  const boost::json::value* nonce = payload.if_contains("nonce");
  // The digest is compared as text, so the payload must hold exactly the encoding that
  // Base64Encode writes. SignedData ties the nonce to this registration.
  const std::string want = util::Base64Encode(cose::SHA256(SignedData(in)));
  if (nonce == nullptr || !nonce->is_string() || nonce->as_string() != want) {
    return util::Fail("nonce does not match");
  }
  const boost::json::value* cts = payload.if_contains("ctsProfileMatch");
  if (cts == nullptr || !cts->is_bool() || !cts->as_bool()) {
    return util::Fail("ctsProfileMatch is not true");
  }
  const boost::json::value* ts = payload.if_contains("timestampMs");
  std::int64_t ts_ms = 0;
  // Boost.JSON keeps an integer as either int64 or uint64, so both are read. A number with a
  // fraction or an exponent is stored as a double and is refused below.
  if (ts != nullptr && ts->is_int64()) {
    ts_ms = ts->as_int64();
  } else if (ts != nullptr && ts->is_uint64() && ts->as_uint64() <= INT64_MAX) {
    ts_ms = static_cast<std::int64_t>(ts->as_uint64());
  } else {
    return util::Fail("timestampMs missing or not an integer");
  }
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(in.now.time_since_epoch()).count();
  if (ts_ms > now_ms) return util::Fail("timestamp is in the future");
  // An age of exactly 120000 ms still passes; 120001 ms does not.
  if (now_ms - ts_ms > kMaxAge.count()) return util::Fail("timestamp is too old");
  return {};
}

}  // namespace

util::Result<Statement> VerifySafetyNet(const StatementInput& in) {
  auto ver = cose::Find(in.stmt, "ver");
  if (!ver) return std::unexpected(ver.error());
  auto ver_text = cose::GetText(*ver);
  if (!ver_text || ver_text->empty()) return util::Fail("ver missing or empty");
  auto response = RequireBytes(in.stmt, "response");
  if (!response) return std::unexpected(response.error());

  const std::string_view jws = *response;
  // Exactly two dots are required. For "a.b.c" dot1 is 1 and dot2 is 3. When there is no first dot
  // the second search is skipped, since npos + 1 wraps to 0 and would search from the start again.
  const std::size_t dot1 = jws.find('.');
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : jws.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || jws.find('.', dot2 + 1) != std::string_view::npos) {
    return util::Fail("response is not a compact jws");
  }
  auto header = DecodeJSONPart(jws.substr(0, dot1), "jws header");
  if (!header) return std::unexpected(header.error());
  auto payload = DecodeJSONPart(jws.substr(dot1 + 1, dot2 - dot1 - 1), "jws payload");
  if (!payload) return std::unexpected(payload.error());
  auto signature = util::Base64URLDecode(jws.substr(dot2 + 1));
  if (!signature) return util::Fail("jws signature: not base64url");

  const boost::json::value* alg_value = header->if_contains("alg");
  const JWSAlg* alg = nullptr;
  for (const JWSAlg& a : kJWSAlgs) {
    if (alg_value != nullptr && alg_value->is_string() && alg_value->as_string() == a.name) {
      alg = &a;
    }
  }
  if (alg == nullptr) return util::Fail("jws alg unsupported");
  auto certs = HeaderCerts(*header);
  if (!certs) return std::unexpected(certs.error());
  // HeaderCerts fails on an empty list, so front() exists. The pointer is borrowed and is valid as
  // long as certs is.
  X509* leaf = certs->front().get();

  std::string sig = std::move(*signature);
  if (alg->ec_half != 0) {
    auto der = RawToDER(sig, alg->ec_half);
    if (!der) return std::unexpected(der.error());
    sig = std::move(*der);
  }
  // The signature covers the encoded header and payload with the dot between them. The received
  // characters are passed on, because JSON written out again could differ in spacing or order.
  if (auto r = cose::VerifyWithPKey(X509_get0_pubkey(leaf), alg->cose, jws.substr(0, dot2), sig);
      !r) {
    return std::unexpected(r.error().Wrap("jws"));
  }
  // Length 0 means the host name is NUL-terminated. Only 1 is a match; 0 is a mismatch and
  // negative values are errors, so both are refused. A certificate for *.android.com does not
  // count either.
  if (X509_check_host(leaf, kSafetyNetHost, 0, X509_CHECK_FLAG_NO_WILDCARDS, nullptr) != 1) {
    ERR_clear_error();
    return util::Fail("certificate is not for attest.android.com");
  }
  if (auto r = CheckChain(*certs, in.now); !r) return std::unexpected(r.error());
  if (auto r = CheckPayload(*payload, in); !r) return std::unexpected(r.error());
  return Statement{kTypeBasic, {}};
}

}  // namespace authn::attest
