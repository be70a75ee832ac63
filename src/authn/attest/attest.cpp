/*
 * Turns a CBOR attestation object into owned strings and parsed authenticator data, then verifies
 * its statement in a second step. ParseAttestationObject does the first; VerifyStatement decodes
 * the saved attStmt again, parses the credential key and lends both to VerifyFormat in a
 * StatementInput. VerifyFormat picks the procedure by name, and VerifyCompound calls back into it
 * for its entries with nesting switched off, so recursion stops after one level. Failures are
 * wrapped with context as they travel back up.
 */
#include "authn/attest/attest.hpp"

#include <cbor.h>

#include "authn/attest/formats.hpp"
#include "authn/cose/cbor.hpp"

namespace authn::attest {
namespace {

util::Result<AttestationObject> Parse(std::string_view cbor) {
  if (cbor.empty()) return util::Fail("empty");
  auto item = cose::Decode(cbor);
  if (!item) return std::unexpected(item.error());
  const cbor_item_t* map = item->get();
  if (!cose::IsMap(map)) return util::Fail("not a map");

  AttestationObject obj;
  auto fmt = cose::Find(map, "fmt");
  if (!fmt) return std::unexpected(fmt.error());
  auto fmt_text = cose::GetText(*fmt);
  if (!fmt_text) return util::Fail("fmt missing or not text");
  obj.fmt.assign(*fmt_text);

  auto stmt = cose::Find(map, "attStmt");
  if (!stmt) return std::unexpected(stmt.error());
  // The accepted shape depends on fmt, so fmt has to be read first: an array passes for "compound"
  // but fails for "packed".
  if (!cose::IsMap(*stmt) && !(obj.fmt == "compound" && cose::IsArray(*stmt))) {
    return util::Fail("attStmt missing or not a map");
  }
  auto auth = cose::Find(map, "authData");
  if (!auth) return std::unexpected(auth.error());
  auto auth_bytes = cose::GetBytes(*auth);
  if (!auth_bytes) return util::Fail("authData missing or not bytes");
  obj.auth_data_raw.assign(*auth_bytes);

  // Keep attStmt's exact encoding; Find above has ruled out a repeated key.
  auto entries = cose::RawMapEntries(cbor);
  if (!entries) return std::unexpected(entries.error());
  for (const cose::RawEntry& e : *entries) {
    auto key = cose::Decode(e.key);
    // e.key is still encoded CBOR, so it is decoded before the comparison, while e.value is stored
    // undecoded for VerifyStatement.
    if (key && cose::GetText(key->get()) == "attStmt") obj.att_stmt.assign(e.value);
  }

  auto auth_data = ParseAuthData(obj.auth_data_raw);
  if (!auth_data) return std::unexpected(auth_data.error());
  obj.auth_data = std::move(*auth_data);
  return obj;
}

}  // namespace

util::Result<AttestationObject> ParseAttestationObject(std::string_view cbor) {
  auto obj = Parse(cbor);
  if (!obj) return std::unexpected(obj.error().Wrap("parse attestation object"));
  return obj;
}

util::Result<std::int64_t> RequireInt(const cbor_item_t* map, const char* key) {
  auto item = cose::Find(map, key);
  if (!item) return std::unexpected(item.error());
  auto v = cose::GetInt(*item);
  if (!v) return util::Fail(std::string(key) + " missing or not an integer");
  return *v;
}

// The result is a view, not a copy, so the decoded item behind `map` must stay alive while the
// caller uses it. VerifyStatement holds that item until the format procedure returns.
util::Result<std::string_view> RequireBytes(const cbor_item_t* map, const char* key) {
  auto item = cose::Find(map, key);
  if (!item) return std::unexpected(item.error());
  auto v = cose::GetBytes(*item);
  if (!v) return util::Fail(std::string(key) + " missing or not bytes");
  return *v;
}

// Joins the authenticator data as received, not rebuilt from parsed fields, because signatures and
// hashes cover exact bytes. 164 bytes of it and a 32-byte hash give 196 bytes.
std::string SignedData(const StatementInput& in) {
  std::string data = in.auth_data.raw;
  data.append(in.client_data_hash);
  return data;
}

util::Result<Statement> VerifyNone(const StatementInput& in) {
  if (!cose::IsMap(in.stmt) || cose::MapSize(in.stmt) != 0) {
    return util::Fail("statement is not empty");
  }
  return Statement{kTypeNone, {}};
}

util::Result<Statement> VerifyCompound(const StatementInput& in) {
  if (!cose::IsArray(in.stmt)) return util::Fail("statement is not an array");
  const std::size_t n = cose::ArraySize(in.stmt);
  if (n < 2) return util::Fail("fewer than two statements");
  Statement out;
  for (std::size_t i = 0; i < n; ++i) {
    const cbor_item_t* entry = cose::ArrayAt(in.stmt, i);
    const std::string where = "statement " + std::to_string(i);
    if (!cose::IsMap(entry)) return util::Fail(where + ": not a map");
    auto fmt = cose::Find(entry, "fmt");
    if (!fmt) return std::unexpected(fmt.error().Wrap(where));
    auto fmt_text = cose::GetText(*fmt);
    if (!fmt_text) return util::Fail(where + ": fmt missing or not text");
    if (*fmt_text == "compound") return util::Fail(where + ": nested compound statement");
    auto stmt = cose::Find(entry, "attStmt");
    if (!stmt) return std::unexpected(stmt.error().Wrap(where));
    if (!cose::IsMap(*stmt)) return util::Fail(where + ": attStmt missing or not a map");
    // Only the statement changes between entries; all of them are verified against the same
    // authenticator data, credential key and client data hash.
    StatementInput sub{in.auth_data, in.credential, in.client_data_hash, *stmt, in.now};
    auto r = VerifyFormat(*fmt_text, sub, /*allow_compound=*/false);
    if (!r) return std::unexpected(r.error().Wrap(where));
    out.parts.push_back(std::move(*r));
  }
  // front() exists because n is at least 2 and any failed entry has already returned. A "packed"
  // self attestation followed by "none" gives the type "basic_surrogate" with two parts, in input
  // order.
  out.type = out.parts.front().type;
  return out;
}

util::Result<Statement> VerifyFormat(std::string_view fmt, const StatementInput& in,
                                     bool allow_compound) {
  util::Result<Statement> r;
  if (fmt == "none") {
    r = VerifyNone(in);
  } else if (fmt == "packed") {
    r = VerifyPacked(in);
  } else if (fmt == "fido-u2f") {
    r = VerifyFidoU2F(in);
  } else if (fmt == "tpm") {
    r = VerifyTPM(in);
  } else if (fmt == "android-key") {
    r = VerifyAndroidKey(in);
  } else if (fmt == "android-safetynet") {
    r = VerifySafetyNet(in);
  } else if (fmt == "apple") {
    r = VerifyApple(in);
  } else if (fmt == "compound" && allow_compound) {
    // The plain "compound" test further down is reached only when this one fails for lack of
    // permission, so the order of the two branches matters.
    r = VerifyCompound(in);
  } else if (fmt == "compound") {
    return util::Fail("compound: nested compound statement");
  } else {
    return util::Fail("unsupported format");
  }
  if (!r) return std::unexpected(r.error().Wrap(fmt));
  return r;
}

util::Result<Statement> VerifyStatement(const AttestationObject& obj,
                                        std::string_view client_data_hash, util::Time now) {
  auto verify = [&]() -> util::Result<Statement> {
    if (client_data_hash.size() != 32) return util::Fail("client data hash is not 32 bytes");
    // Format procedures dereference `attested` without testing it, so its presence has to be
    // settled before any of them runs.
    if (!obj.auth_data.attested) return util::Fail("no attested credential data");
    auto key = cose::ParseKey(obj.auth_data.attested->public_key);
    if (!key) return std::unexpected(key.error());
    auto stmt = cose::Decode(obj.att_stmt);
    if (!stmt) return std::unexpected(stmt.error().Wrap("attStmt"));
    // `in` borrows the key and the decoded statement, both locals of this lambda. They outlive the
    // VerifyFormat call, and the returned Statement owns its strings, so nothing dangles
    // afterwards.
    StatementInput in{obj.auth_data, *key, client_data_hash, stmt->get(), now};
    return VerifyFormat(obj.fmt, in, /*allow_compound=*/true);
  };
  auto r = verify();
  if (!r) return std::unexpected(r.error().Wrap("verify attestation"));
  return r;
}

}  // namespace authn::attest
