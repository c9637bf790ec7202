// The protocol library's networking and value names, as the development cloud uses them.
#pragma once

#include "protocol/net.h"
#include "protocol/result.h"

namespace talvora::devcloud {
namespace net = protocol::net;
using protocol::error_code;
using protocol::Result;
using protocol::tcp;
}  // namespace talvora::devcloud
