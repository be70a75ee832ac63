// Transaction ids under which ceremony states are kept between begin and finish.
#pragma once

#include <string>

#include "util/error.hpp"

namespace authn {

// 16 random bytes as 32 lower-case hexadecimal characters.
util::Result<std::string> NewTxnID();

}  // namespace authn
