/*
 * Makes an id from system random bytes and passes a failed draw on.
 */
#include "authn/txn_id.hpp"

#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace authn {

util::Result<std::string> NewTxnID() {
  auto bytes = util::RandomBytes(16);
  if (!bytes) return util::Fail(bytes.error());
  return util::HexEncode(*bytes);
}

}  // namespace authn
