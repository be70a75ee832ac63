/*
 * Runs WebAuthn registration and login in two halves. A begin method draws a random challenge and
 * returns browser options next to a CeremonyState holding the same challenge; the caller keeps the
 * state and passes it to the matching finish method. The finish methods compare user, client data
 * and authenticator flags with that state, then check the attestation or the signature, and stop
 * at the first failure. They return a credential by value and store nothing, so saving it is up to
 * the caller. The settings, the RP ID hash and the sources are set in New and only read by the
 * const methods.
 */
#include "authn/service.hpp"

#include <algorithm>

#include "authn/cose/cose.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace authn {
namespace {

constexpr std::size_t kChallengeBytes = 32;
// Longer credential ids fail registration (WebAuthn Level 3, 7.1).
constexpr std::size_t kMaxCredentialIDBytes = 1023;
// CheckFlags insists on the user verification flag for this value alone; BeginDiscoverableLogin
// sets it whatever the configuration says.
constexpr std::string_view kRequired = "required";

}  // namespace

// Sources are filled in one by one, so a test can fix the clock and still get system random bytes.
util::Result<Service> Service::New(Config cfg, Sources sources) {
  if (auto ok = ValidateConfig(cfg); !ok) return util::Fail(ok.error().Wrap("webauthn config"));
  if (!sources.random_bytes) sources.random_bytes = util::RandomBytes;
  if (!sources.now) sources.now = [] { return util::Time(util::Clock::now()); };
  Service s;
  // Hashed before cfg is moved from two lines down. Both finish methods compare this stored hash
  // with the one in the authenticator data.
  s.rp_id_hash_ = cose::SHA256(cfg.rp_id);
  s.cfg_ = std::move(cfg);
  s.sources_ = std::move(sources);
  return s;
}

// The encoded text, not the raw bytes, goes into both the options and the state.
util::Result<std::string> Service::NewChallenge() const {
  auto bytes = sources_.random_bytes(kChallengeBytes);
  if (!bytes) return util::Fail(bytes.error().Wrap("challenge"));
  return util::Base64URLEncode(*bytes);
}

util::Result<RegistrationStart> Service::BeginRegistration(const WebAuthnUser& user) const {
  auto challenge = NewChallenge();
  if (!challenge) return util::Fail(challenge.error());
  if (cfg_.rp_id.empty()) return util::Fail("begin registration: the relying party id is empty");
  if (cfg_.rp_display_name.empty()) {
    return util::Fail("begin registration: the relying party display name is empty");
  }
  RegistrationStart out;
  CreationOptions& o = out.options;
  o.rp_name = cfg_.rp_display_name;
  o.rp_id = cfg_.rp_id;
  o.user_name = user.WebAuthnName();
  o.user_display_name = user.WebAuthnDisplayName();
  o.user_id = user.WebAuthnID();
  // Copied here because the state takes the string itself by move below; with the order reversed
  // the options could carry an emptied challenge.
  o.challenge = *challenge;
  o.pub_key_cred_params = OfferedCredentialParameters();
  o.resident_key = cfg_.resident_key;
  o.user_verification = cfg_.user_verification;
  CeremonyState& s = out.state;
  s.challenge = std::move(*challenge);
  s.rp_id = cfg_.rp_id;
  s.user_id = user.WebAuthnID();
  s.user_verification = cfg_.user_verification;
  // The offer is kept with the ceremony, so the finish step judges the key by what this browser
  // was told, even if the offered list has changed in the meantime.
  s.cred_params = OfferedCredentialParameters();
  return out;
}

util::Result<LoginStart> Service::BeginLogin(const WebAuthnUser& user) const {
  const auto& creds = user.WebAuthnCredentials();
  // A separate error kind lets the caller tell an account without passkeys from a failed
  // challenge.
  if (creds.empty()) return util::Fail(ErrNoCredentials);
  LoginStart out;
  RequestOptions& o = out.options;
  CeremonyState& s = out.state;
  // Each id goes to two places: the options, with transports to help the browser find the
  // authenticator, and the state, where FinishLogin looks up the id that was used.
  for (const user::Credential& c : creds) {
    o.allow_credentials.push_back({.type = "public-key", .id = c.id, .transports = c.transports});
    s.allowed_credentials.push_back(c.id);
  }
  auto challenge = NewChallenge();
  if (!challenge) return util::Fail(challenge.error());
  o.challenge = *challenge;
  o.rp_id = cfg_.rp_id;
  o.user_verification = cfg_.user_verification;
  s.challenge = std::move(*challenge);
  s.rp_id = cfg_.rp_id;
  s.user_id = user.WebAuthnID();
  s.user_verification = cfg_.user_verification;
  return out;
}

// The state's user_id and allowed_credentials stay empty. FinishLogin compares user_id with the
// account, so the caller has to fill it in from the user handle first.
util::Result<LoginStart> Service::BeginDiscoverableLogin() const {
  auto challenge = NewChallenge();
  if (!challenge) return util::Fail(challenge.error());
  LoginStart out;
  out.options.challenge = *challenge;
  out.options.rp_id = cfg_.rp_id;
  // Set in both options and state: the browser is asked to verify the user, and CheckFlags later
  // refuses an assertion whose uv flag is missing.
  out.options.user_verification = kRequired;
  out.state.challenge = std::move(*challenge);
  out.state.rp_id = cfg_.rp_id;
  out.state.user_verification = kRequired;
  return out;
}

namespace {

// A ceremony stored before user verification was asked for has no
// user_verification and requires none.
util::Result<void> CheckFlags(const attest::AuthData& ad, std::string_view rp_id_hash,
                              std::string_view user_verification) {
  // The authenticator signs over this hash, which ties the response to one relying party; a
  // credential scoped to another RP ID fails here.
  if (ad.rp_id_hash != rp_id_hash) {
    return util::Fail("authenticator data: RP ID hash does not match the relying party");
  }
  if (!ad.up) return util::Fail("authenticator data: user presence flag not set");
  // With "preferred", a response with uv unset passes; with "required" the same response fails.
  if (user_verification == kRequired && !ad.uv) {
    return util::Fail("authenticator data: user verification required but flag not set");
  }
  // A credential that may not be backed up cannot be backed up already, so this pair of flags
  // contradicts itself.
  if (ad.bs && !ad.be) {
    return util::Fail("authenticator data: backup state set without backup eligibility");
  }
  return {};
}

user::CredentialFlags FlagsOf(const attest::AuthData& ad) {
  return {.user_present = ad.up,
          .user_verified = ad.uv,
          .backup_eligible = ad.be,
          .backup_state = ad.bs};
}

}  // namespace

util::Result<user::Credential> Service::FinishRegistration(
    const WebAuthnUser& user, const CeremonyState& state,
    const RegistrationResponse& parsed) const {
  if (state.user_id != user.WebAuthnID()) {
    return util::Fail("finish registration: the ceremony was started for another user");
  }
  if (auto ok =
          VerifyClientData(parsed.client_data, "webauthn.create", state.challenge, cfg_.rp_origins);
      !ok) {
    return util::Fail(ok.error().Wrap("finish registration"));
  }
  const attest::AuthData& ad = parsed.attestation.auth_data;
  if (auto ok = CheckFlags(ad, rp_id_hash_, state.user_verification); !ok) {
    return util::Fail(ok.error().Wrap("finish registration"));
  }
  // Both the flag and the decoded data are needed; the dereference of ad.attested below relies on
  // this check.
  if (!ad.at || !ad.attested) {
    return util::Fail("finish registration: authenticator data carries no attested credential");
  }
  const attest::AttestedCredential& cred = *ad.attested;
  if (cred.credential_id.size() > kMaxCredentialIDBytes) {
    return util::Fail("finish registration: credential id is longer than 1023 bytes");
  }
  auto key = cose::ParseKey(cred.public_key);
  if (!key) return util::Fail(key.error().Wrap("finish registration: credential public key"));
  // The list comes from the stored state rather than from the current offer. The key is parsed
  // first because its algorithm is read from the COSE data.
  bool offered = std::any_of(
      state.cred_params.begin(), state.cred_params.end(),
      [&](const CredentialParameter& p) { return p.type == "public-key" && p.alg == key->alg(); });
  if (!offered) {
    return util::Fail("finish registration: credential algorithm " + std::to_string(key->alg()) +
                      " was not offered");
  }
  // Hashed over the bytes exactly as received. Writing the decoded ClientData out again could
  // change spacing or member order and so the hash that the attestation covers.
  std::string client_data_hash = cose::SHA256(parsed.client_data_json);
  auto statement = attest::VerifyStatement(parsed.attestation, client_data_hash, sources_.now());
  if (!statement) return util::Fail(statement.error().Wrap("finish registration: attestation"));

  user::Credential c;
  c.id = cred.credential_id;
  c.public_key = cred.public_key;
  c.attestation_type = statement->type;
  c.attestation_format = parsed.attestation.fmt;
  c.transports = parsed.transports;
  c.flags = FlagsOf(ad);
  c.aaguid = cred.aaguid;
  c.sign_count = ad.sign_count;
  c.attachment = parsed.authenticator_attachment;
  // The raw inputs of the attestation check are kept with the credential. The hash is moved only
  // now, after VerifyStatement has used it.
  c.attestation = {.client_data_json = parsed.client_data_json,
                   .client_data_hash = std::move(client_data_hash),
                   .authenticator_data = parsed.attestation.auth_data_raw,
                   .public_key_algorithm = key->alg(),
                   .object = parsed.attestation_object};
  return c;
}

util::Result<user::Credential> Service::FinishLogin(const WebAuthnUser& user,
                                                    const CeremonyState& state,
                                                    const AssertionResponse& parsed) const {
  if (state.user_id != user.WebAuthnID()) {
    return util::Fail("finish login: the ceremony was started for another user");
  }
  const auto& creds = user.WebAuthnCredentials();
  // Returns an iterator into the user's own credential list, so the result stays valid only while
  // user is unchanged.
  auto owned = [&](std::string_view id) {
    return std::find_if(creds.begin(), creds.end(),
                        [&](const user::Credential& c) { return c.id == id; });
  };
  // All ids offered at the start must still belong to the user. If A and B were offered and B has
  // since been removed, the login fails even when A signed.
  for (const std::string& id : state.allowed_credentials) {
    if (owned(id) == creds.end()) {
      return util::Fail("finish login: an allowed credential does not belong to the user");
    }
  }
  // Stored ids are decoded bytes, so the lookup takes raw_id and not the base64url text in id.
  auto match = owned(parsed.raw_id);
  if (match == creds.end()) return util::Fail("finish login: unknown credential");
  // An empty list means that no particular credential was asked for, as in a discoverable login;
  // the ownership check above then stands alone.
  if (!state.allowed_credentials.empty() &&
      std::find(state.allowed_credentials.begin(), state.allowed_credentials.end(),
                parsed.raw_id) == state.allowed_credentials.end()) {
    return util::Fail("finish login: credential was not allowed for this ceremony");
  }
  // Authenticators may leave the handle out, so only one that is present is compared.
  if (!parsed.user_handle.empty() && parsed.user_handle != user.WebAuthnID()) {
    return util::Fail("finish login: user handle does not match the user");
  }
  if (auto ok =
          VerifyClientData(parsed.client_data, "webauthn.get", state.challenge, cfg_.rp_origins);
      !ok) {
    return util::Fail(ok.error().Wrap("finish login"));
  }
  const attest::AuthData& ad = parsed.authenticator_data;
  if (auto ok = CheckFlags(ad, rp_id_hash_, state.user_verification); !ok)
    return util::Fail(ok.error().Wrap("finish login"));

  // The key comes from the stored credential, never from the response.
  auto key = cose::CachedKey(match->public_key);
  if (!key) return util::Fail(key.error().Wrap("finish login: stored public key"));
  // The signature covers the raw authenticator data followed by the 32-byte hash of the client
  // data, in this order.
  std::string signed_data = ad.raw;
  signed_data += cose::SHA256(parsed.client_data_json);
  if (auto ok = cose::Verify(*key, signed_data, parsed.signature); !ok) {
    return util::Fail(ok.error().Wrap("finish login: signature"));
  }
  // Backup eligibility is settled when a credential is created and does not change afterwards,
  // unlike the backup state.
  if (ad.be != match->flags.backup_eligible) {
    return util::Fail("finish login: backup eligibility differs from the registered credential");
  }

  user::Credential c = *match;
  // Stored 5 and received 6 stores 6. Stored 5 and received 5 or 3 keeps 5 and sets the warning.
  // Zero on both sides is normal for authenticators without a counter. A warning set earlier stays
  // set, since c starts as a copy of the stored credential.
  if (c.sign_count < ad.sign_count || (c.sign_count == 0 && ad.sign_count == 0)) {
    c.sign_count = ad.sign_count;
  } else {
    // A counter that did not advance hints at a cloned authenticator; it is
    // recorded for the caller but does not fail the login.
    c.clone_warning = true;
  }
  c.flags = FlagsOf(ad);
  return c;
}

}  // namespace authn
