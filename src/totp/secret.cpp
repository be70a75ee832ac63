/*
 * Builds what an authenticator app needs from a secret: the provisioning URI is made first, then
 * drawn as a QR code and wrapped in a data URI. GenerateSecret only adds a fresh random secret in
 * front of ProvisionSecret, so both give the same form of result.
 */
#include "totp/secret.hpp"

#include "totp/base32.hpp"
#include "totp/params.hpp"
#include "totp/qr_svg.hpp"
#include "totp/uri.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace totp {

util::Result<GeneratedSecret> GenerateSecret(std::string_view account_name,
                                             std::string_view issuer) {
  // Tested before the random source is used, so a call that ProvisionSecret would refuse draws no
  // bytes.
  if (issuer.empty()) return util::Fail(ErrMissingIssuer);
  if (account_name.empty()) return util::Fail(ErrMissingAccountName);

  auto raw = util::RandomBytes(kSecretBytes);
  if (!raw) return util::Fail(raw.error());
  return ProvisionSecret(Base32Encode(*raw), account_name, issuer);
}

util::Result<GeneratedSecret> ProvisionSecret(std::string secret, std::string_view account_name,
                                              std::string_view issuer) {
  if (issuer.empty()) return util::Fail(ErrMissingIssuer);
  if (account_name.empty()) return util::Fail(ErrMissingAccountName);
  GeneratedSecret out;
  out.secret = std::move(secret);
  out.uri = ProvisioningURI(issuer, account_name, out.secret);
  auto svg = QRSVG(out.uri);
  if (!svg) return util::Fail(svg.error());
  out.qr_data_uri = "data:image/svg+xml;base64," + util::Base64Encode(*svg);
  return out;
}

}  // namespace totp
