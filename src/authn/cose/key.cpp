// COSE_Key decoding into OpenSSL keys.
#include <cbor.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "authn/cose/cbor.hpp"
#include "authn/cose/cose.hpp"

namespace authn::cose {
namespace {

// COSE_Key labels.
constexpr std::int64_t kLabelKty = 1;
constexpr std::int64_t kLabelAlg = 3;
constexpr std::int64_t kLabelCrv = -1;  // EC2, OKP
constexpr std::int64_t kLabelX = -2;    // EC2, OKP
constexpr std::int64_t kLabelY = -3;    // EC2
// The negative labels are reused: -1 is crv for EC2 and OKP but n for RSA, and -2 is x or e. They
// can be read only once the key type is settled.
constexpr std::int64_t kLabelN = -1;    // RSA
constexpr std::int64_t kLabelE = -2;    // RSA

// RSA moduli above this size are refused: they only make verification slow.
constexpr std::size_t kMaxRSABytes = 16384 / 8;
constexpr std::size_t kMaxRSAExponentBytes = 8;
constexpr int kMinRSABits = 2048;

struct Expected {
  int kty;
  int crv;  // 0: none (RSA)
};

std::optional<Expected> KeyTypeFor(std::int64_t alg) {
  switch (alg) {
    case ES256:
      return Expected{kEC2, kP256};
    case ES384:
      return Expected{kEC2, kP384};
    case ES512:
      return Expected{kEC2, kP521};
    case EdDSA:
      return Expected{kOKP, kEd25519};
    case PS256:
    case PS384:
    case PS512:
    case RS256:
    case RS384:
    case RS512:
    case RS1:
      return Expected{kRSA, 0};
    default:
      return std::nullopt;
  }
}

struct CurveInfo {
  const char* group;  // OpenSSL group name
  std::size_t coordinate_bytes;
};

// The default stands for P-521, so only curves that KeyTypeFor pairs with EC2 may be passed. Its
// 521 bits take 66 bytes, as 65 hold only 520.
CurveInfo CurveFor(int crv) {
  switch (crv) {
    case kP256:
      return {"P-256", 32};
    case kP384:
      return {"P-384", 48};
    default:
      return {"P-521", 66};
  }
}

struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BNFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};

// Takes over the caller's reference. Copies of a PublicKey then share one OpenSSL key, freed with
// the last of them.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* k) {
  return std::shared_ptr<EVP_PKEY>(k, [](EVP_PKEY* p) { EVP_PKEY_free(p); });
}

// Imports public key parameters with the named key manager and checks them.
util::Result<std::shared_ptr<EVP_PKEY>> FromData(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    // OpenSSL queues errors per thread, so leftovers could be mistaken for the failure of a later
    // call.
    ERR_clear_error();
    return util::Fail("invalid public key");
  }
  // Owned before the check, so that a refused key is freed on return.
  auto key = Own(raw);
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // On the curve and not at infinity; the curves used have cofactor 1, so
  // that already puts the point in the prime-order group.
  if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) {
    ERR_clear_error();
    return util::Fail("invalid public key");
  }
  return key;
}

// The view points into the decoded tree, so callers copy it before the tree goes. An absent label
// reaches GetBytes as null and shares the wrong-type message; a duplicate label keeps its own
// error.
util::Result<std::string_view> RequireBytes(const cbor_item_t* map, std::int64_t label,
                                            const char* name) {
  auto v = Find(map, label);
  if (!v) return std::unexpected(v.error());
  auto b = GetBytes(*v);
  if (!b) return util::Fail(std::string(name) + " missing or not a byte string");
  return *b;
}

// Builds an EC key from two coordinates and stores them in x and y for the caller. They are set
// before the point is checked, so they mean something only on success.
util::Result<std::shared_ptr<EVP_PKEY>> EC2Key(const cbor_item_t* map, int crv, std::string& x,
                                               std::string& y) {
  auto xb = RequireBytes(map, kLabelX, "x");
  if (!xb) return std::unexpected(xb.error());
  auto yv = Find(map, kLabelY);
  if (!yv) return std::unexpected(yv.error());
  // This tests whether y is a boolean at all, not its value: COSE encodes a compressed point's y
  // as a sign bit, and false must be refused as well.
  if (GetBool(*yv)) return util::Fail("compressed points are not supported");
  auto yb = GetBytes(*yv);
  if (!yb) return util::Fail("y missing or not a byte string");
  const CurveInfo curve = CurveFor(crv);
  // Exact widths matter because the point is a plain concatenation: a short x would shift y.
  // Leading zeros must therefore be present.
  if (xb->size() != curve.coordinate_bytes || yb->size() != curve.coordinate_bytes) {
    return util::Fail("coordinate length does not fit the curve");
  }
  x.assign(*xb);
  y.assign(*yb);
  // Uncompressed SEC1 form: the byte 04, then x, then y, so 65 bytes for P-256.
  const std::string point = std::string(1, '\x04') + x + y;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to the strings until FromData converts it, so point must stay alive
  // until then.
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return util::Fail("out of memory");
  }
  auto key = FromData("EC", bld.get());
  if (!key) return util::Fail("point is not on the curve");
  return key;
}

util::Result<std::shared_ptr<EVP_PKEY>> OKPKey(const cbor_item_t* map, std::string& x) {
  auto xb = RequireBytes(map, kLabelX, "x");
  if (!xb) return std::unexpected(xb.error());
  if (xb->size() != 32) return util::Fail("ed25519 key must be 32 bytes");
  x.assign(*xb);
  EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x.data()), x.size());
  if (raw == nullptr) {
    ERR_clear_error();
    return util::Fail("invalid ed25519 key");
  }
  return Own(raw);
}

// Bounds n and e by length first, then tests them as numbers. The import does not go through
// FromData and its public check, so the tests written here carry the validation.
util::Result<std::shared_ptr<EVP_PKEY>> RSAKey(const cbor_item_t* map, std::string& n,
                                               std::string& e) {
  auto nb = RequireBytes(map, kLabelN, "n");
  if (!nb) return std::unexpected(nb.error());
  auto eb = RequireBytes(map, kLabelE, "e");
  if (!eb) return std::unexpected(eb.error());
  if (nb->empty() || nb->size() > kMaxRSABytes) return util::Fail("rsa modulus size");
  if (eb->empty() || eb->size() > kMaxRSAExponentBytes) return util::Fail("rsa exponent size");
  n.assign(*nb);
  e.assign(*eb);
  auto bn = [](const std::string& s) {
    return std::unique_ptr<BIGNUM, BNFree>(BN_bin2bn(
        reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), nullptr));
  };
  // As numbers, leading zeros no longer count: 256 bytes starting with 7f make 2047 bits and are
  // refused below, while 65537 (01 00 01) passes as an exponent.
  auto bn_n = bn(n);
  auto bn_e = bn(e);
  if (!bn_n || !bn_e) return util::Fail("out of memory");
  // Below 2048 bits a modulus can be factored with public tools.
  if (BN_num_bits(bn_n.get()) < kMinRSABits) return util::Fail("rsa modulus size");
  // An even modulus or an exponent that is even or 1 is no RSA key.
  if (!BN_is_odd(bn_n.get()) || !BN_is_odd(bn_e.get()) || BN_is_one(bn_e.get())) {
    return util::Fail("invalid rsa key");
  }
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return util::Fail("out of memory");
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return util::Fail("invalid rsa key");
  }
  return Own(raw);
}

}  // namespace

// Takes alg as the authority, derives the kty and crv it requires, and only then reads the key
// material. For ES256 (-7) the map must hold kty 2 and crv 1, and x and y of 32 bytes each. A
// failure at any step drops the partly filled key and returns an error with one common prefix.
util::Result<PublicKey> ParseKey(std::string_view cose_cbor) {
  PublicKey key;
  // The lambda shares ParseKey's access to the key's members.
  auto parse = [&]() -> util::Result<void> {
    // item owns the tree that map and the views below point into, so it must live to the end of
    // the lambda.
    auto item = Decode(cose_cbor);
    if (!item) return std::unexpected(item.error());
    const cbor_item_t* map = item->get();
    if (!IsMap(map)) return util::Fail("not a map");

    auto kty_item = Find(map, kLabelKty);
    if (!kty_item) return std::unexpected(kty_item.error());
    auto kty = GetInt(*kty_item);
    if (!kty) return util::Fail("kty missing or not an integer");
    auto alg_item = Find(map, kLabelAlg);
    if (!alg_item) return std::unexpected(alg_item.error());
    auto alg = GetInt(*alg_item);
    if (!alg) return util::Fail("alg missing or not an integer");
    auto expected = KeyTypeFor(*alg);
    if (!expected) return util::Fail("unsupported algorithm " + std::to_string(*alg));
    if (*kty != expected->kty) return util::Fail("kty does not match alg");
    key.alg_ = *alg;
    key.kty_ = expected->kty;

    // RSA keys have no curve, and at label -1 they carry n, so crv is not read and crv_ stays 0.
    if (key.kty_ != kRSA) {
      auto crv_item = Find(map, kLabelCrv);
      if (!crv_item) return std::unexpected(crv_item.error());
      auto crv = GetInt(*crv_item);
      if (!crv) return util::Fail("crv missing or not an integer");
      if (*crv != expected->crv) return util::Fail("crv does not match alg");
      key.crv_ = expected->crv;
    }

    // The type was checked against alg, so a key that is neither EC2 nor OKP is RSA here. Only the
    // components of its type are filled; the others stay empty.
    auto pkey = key.kty_ == kEC2   ? EC2Key(map, key.crv_, key.x_, key.y_)
                : key.kty_ == kOKP ? OKPKey(map, key.x_)
                                   : RSAKey(map, key.n_, key.e_);
    if (!pkey) return std::unexpected(pkey.error());
    key.pkey_ = std::move(*pkey);
    return {};
  };
  if (auto r = parse(); !r) return std::unexpected(r.error().Wrap("parse cose key"));
  return key;
}

}  // namespace authn::cose
