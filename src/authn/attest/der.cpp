/*
 * Reads DER elements one after another from a view without copying contents. Reader::Next does the
 * decoding and moves past one element; Expect adds a type check, ReadOnly demands that nothing
 * follows, and ToInt interprets the contents. Returned values point into the caller's buffer,
 * which must outlive them.
 */
#include "authn/attest/der.hpp"

namespace authn::attest::der {

util::Result<TLV> Reader::Next() {
  std::size_t pos = 0;
  // Advances only `pos`; data_ moves once the whole element is accepted, so a failed Next leaves
  // the reader where it was.
  auto byte = [&](std::uint8_t& out) {
    if (pos >= data_.size()) return false;
    out = static_cast<std::uint8_t>(data_[pos++]);
    return true;
  };
  std::uint8_t b = 0;
  if (!byte(b)) return util::Fail("der: truncated");
  TLV tlv;
  tlv.cls = static_cast<Class>(b >> 6);
  tlv.constructed = (b & 0x20) != 0;
  tlv.tag = b & 0x1f;
  if (tlv.tag == 0x1f) {
    // High tag number form, base 128; Android uses tags up to a few thousand.
    tlv.tag = 0;
    // At most three bytes of seven bits each. Tag 702 arrives as 85 3E: 5 * 128 + 62.
    for (int i = 0;; ++i) {
      if (i == 3 || !byte(b)) return util::Fail("der: bad tag");
      if (i == 0 && b == 0x80) return util::Fail("der: bad tag");
      tlv.tag = (tlv.tag << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) break;
    }
  }
  if (!byte(b)) return util::Fail("der: truncated");
  std::size_t len = b;
  if (b == 0x80) return util::Fail("der: indefinite length");
  if (b > 0x80) {
    const int n = b & 0x7f;
    if (n > 4) return util::Fail("der: length too large");
    len = 0;
    for (int i = 0; i < n; ++i) {
      if (!byte(b)) return util::Fail("der: truncated");
      len = (len << 8) | b;
    }
  }
  // pos never exceeds the size, so this subtraction cannot wrap, whereas pos + len might where
  // size_t is 32 bits.
  if (len > data_.size() - pos) return util::Fail("der: truncated");
  tlv.value = data_.substr(pos, len);
  data_.remove_prefix(pos + len);
  return tlv;
}

util::Result<TLV> Reader::Expect(std::uint32_t tag) {
  auto tlv = Next();
  if (!tlv) return tlv;
  const bool want_constructed = tag == kSequence || tag == kSet;
  if (!tlv->Is(kUniversal, tag) || tlv->constructed != want_constructed) {
    return util::Fail("der: unexpected tag");
  }
  return tlv;
}

util::Result<TLV> ReadOnly(std::string_view data) {
  Reader r(data);
  auto tlv = r.Next();
  if (!tlv) return tlv;
  if (!r.empty()) return util::Fail("der: trailing bytes");
  return tlv;
}

util::Result<std::int64_t> ToInt(const TLV& tlv) {
  if (tlv.cls != kUniversal || tlv.constructed || (tlv.tag != kInteger && tlv.tag != kEnumerated)) {
    return util::Fail("der: not an integer");
  }
  const std::string_view v = tlv.value;
  if (v.empty() || v.size() > 8) return util::Fail("der: integer size");
  // Two's complement, big-endian; the first byte carries the sign.
  std::uint64_t u = static_cast<std::uint8_t>(v[0]) & 0x80 ? ~std::uint64_t{0} : 0;
  // Filling with ones first preserves negatives: FF gives -1, while 00 80 gives 128.
  for (char c : v) u = (u << 8) | static_cast<std::uint8_t>(c);
  return static_cast<std::int64_t>(u);
}

}  // namespace authn::attest::der
