// The CPace and sealed-message test vectors that other implementations of the secure
// channel are checked against (written to vectors/cpace.json).
#pragma once

#include <nlohmann/json.hpp>

namespace talvora::protocol {

nlohmann::ordered_json cpaceVectors();

}  // namespace talvora::protocol
