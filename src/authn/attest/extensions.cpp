/*
 * Decodes three kinds of certificate extension body with the DER reader and returns owned copies
 * of the values found. ParseAAGUIDExtension and ParseAppleNonce unwrap a fixed nesting, while
 * ParseKeyDescription reads fields by position and passes two of them to ParseAuthorizationList.
 * The outer element must fill the whole input. Inner views point into that input, so strings are
 * copied before returning.
 */
#include "authn/attest/extensions.hpp"

#include "authn/attest/der.hpp"

namespace authn::attest {
namespace {

constexpr std::uint32_t kTagPurpose = 1;
constexpr std::uint32_t kTagAllApplications = 600;
constexpr std::uint32_t kTagOrigin = 702;

// Bounds the work on a hostile certificate; real lists have a few dozen entries.
constexpr int kMaxAuthorizationEntries = 256;

// The single TLV inside an EXPLICIT context tag.
util::Result<der::TLV> Explicit(const der::TLV& tagged) {
  // A primitive element holds plain contents, not another element, so it is refused before its
  // bytes are read as one.
  if (!tagged.constructed) return util::Fail("der: explicit tag not constructed");
  return der::ReadOnly(tagged.value);
}

// Entries are recognised by context tag, not by position, and may come in any order. Fields whose
// tag does not occur stay unset, which lets a caller tell a missing purpose or origin from one
// that was given.
util::Result<AuthorizationList> ParseAuthorizationList(const der::TLV& seq) {
  AuthorizationList list;
  der::Reader r(seq.value);
  for (int n = 0; !r.empty(); ++n) {
    // Tested before the read, so 256 entries are accepted and a 257th fails. Skipped entries count
    // too.
    if (n == kMaxAuthorizationEntries) return util::Fail("authorization list too long");
    auto entry = r.Next();
    if (!entry) return std::unexpected(entry.error());
    if (entry->cls != der::kContext) return util::Fail("authorization list entry not tagged");
    switch (entry->tag) {
      case kTagPurpose: {
        // Without this test a second entry would silently replace the first, and the result would
        // depend on which one came last.
        if (list.purpose) return util::Fail("purpose repeated");
        auto set = Explicit(*entry);
        if (!set) return std::unexpected(set.error());
        if (!set->Is(der::kUniversal, der::kSet) || !set->constructed) {
          return util::Fail("purpose is not a set");
        }
        std::vector<std::int64_t> purposes;
        der::Reader items(set->value);
        while (!items.empty()) {
          if (purposes.size() == kMaxAuthorizationEntries) return util::Fail("purpose too long");
          auto item = items.Next();
          if (!item) return std::unexpected(item.error());
          auto v = der::ToInt(*item);
          if (!v) return std::unexpected(v.error());
          purposes.push_back(*v);
        }
        // Stored only once the whole set has been read. An empty set still makes the optional
        // engaged, holding an empty vector, which differs from no purpose entry at all.
        list.purpose = std::move(purposes);
        break;
      }
      case kTagOrigin: {
        if (list.origin) return util::Fail("origin repeated");
        auto inner = Explicit(*entry);
        if (!inner) return std::unexpected(inner.error());
        auto v = der::ToInt(*inner);
        if (!v) return std::unexpected(v.error());
        list.origin = *v;
        break;
      }
      case kTagAllApplications:
        // Presence alone sets the flag; the contents are not read.
        list.all_applications = true;
        break;
      default:
        break;  // other authorizations do not matter to attestation
    }
  }
  return list;
}

}  // namespace

util::Result<std::string> ParseAAGUIDExtension(std::string_view der) {
  auto tlv = der::ReadOnly(der);
  if (!tlv) return std::unexpected(tlv.error().Wrap("aaguid extension"));
  // The AAGUID sits in an octet string of its own inside the extension value, so a valid body has
  // 18 bytes: 04 10 and then the 16 bytes returned.
  if (!tlv->Is(der::kUniversal, der::kOctetString) || tlv->constructed || tlv->value.size() != 16) {
    return util::Fail("aaguid extension: not a 16-byte octet string");
  }
  return std::string(tlv->value);
}

// Peels three layers, each of which must fill the one around it. A 32-byte nonce is encoded as 30
// 24, A1 22, 04 20 and the nonce, 38 bytes in total. Its length is not tested here; VerifyApple
// compares it with a SHA-256 digest.
util::Result<std::string> ParseAppleNonce(std::string_view der) {
  auto parse = [&]() -> util::Result<std::string> {
    auto seq = der::ReadOnly(der);
    if (!seq) return std::unexpected(seq.error());
    if (!seq->Is(der::kUniversal, der::kSequence) || !seq->constructed) {
      return util::Fail("not a sequence");
    }
    auto tagged = der::ReadOnly(seq->value);
    if (!tagged) return std::unexpected(tagged.error());
    if (!tagged->Is(der::kContext, 1)) return util::Fail("nonce not tagged [1]");
    auto nonce = Explicit(*tagged);
    if (!nonce) return std::unexpected(nonce.error());
    if (!nonce->Is(der::kUniversal, der::kOctetString) || nonce->constructed) {
      return util::Fail("nonce is not an octet string");
    }
    return std::string(nonce->value);
  };
  auto r = parse();
  if (!r) return std::unexpected(r.error().Wrap("apple nonce extension"));
  return r;
}

util::Result<KeyDescription> ParseKeyDescription(std::string_view der) {
  auto parse = [&]() -> util::Result<KeyDescription> {
    auto seq = der::ReadOnly(der);
    if (!seq) return std::unexpected(seq.error());
    if (!seq->Is(der::kUniversal, der::kSequence) || !seq->constructed) {
      return util::Fail("not a sequence");
    }
    // This one reader is shared by all the fields below, and each Expect consumes an element.
    // Unused fields must therefore still be read, or the later ones would be taken from the wrong
    // place.
    der::Reader r(seq->value);
    KeyDescription kd;
    auto version = r.Expect(der::kInteger);
    if (!version) return std::unexpected(version.error());
    auto v = der::ToInt(*version);
    if (!v) return std::unexpected(v.error());
    kd.attestation_version = *v;
    auto level = r.Expect(der::kEnumerated);
    if (!level) return std::unexpected(level.error());
    auto l = der::ToInt(*level);
    if (!l) return std::unexpected(l.error());
    kd.attestation_security_level = *l;
    // keymasterVersion, keymasterSecurityLevel: not used.
    if (auto t = r.Expect(der::kInteger); !t) return std::unexpected(t.error());
    if (auto t = r.Expect(der::kEnumerated); !t) return std::unexpected(t.error());
    auto challenge = r.Expect(der::kOctetString);
    if (!challenge) return std::unexpected(challenge.error());
    kd.attestation_challenge.assign(challenge->value);
    if (auto t = r.Expect(der::kOctetString); !t) return std::unexpected(t.error());  // uniqueId
    // Both lists are plain sequences with nothing in them to say which is which; only the order,
    // software first and TEE second, separates them. Swapping the reads would credit software
    // claims to the TEE.
    auto sw = r.Expect(der::kSequence);
    if (!sw) return std::unexpected(sw.error());
    auto sw_list = ParseAuthorizationList(*sw);
    if (!sw_list) return std::unexpected(sw_list.error().Wrap("software enforced"));
    kd.software_enforced = std::move(*sw_list);
    auto tee = r.Expect(der::kSequence);
    if (!tee) return std::unexpected(tee.error());
    auto tee_list = ParseAuthorizationList(*tee);
    if (!tee_list) return std::unexpected(tee_list.error().Wrap("tee enforced"));
    kd.tee_enforced = std::move(*tee_list);
    return kd;
  };
  auto r = parse();
  if (!r) return std::unexpected(r.error().Wrap("key description"));
  return r;
}

}  // namespace authn::attest
