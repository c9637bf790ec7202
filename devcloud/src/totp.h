// Authenticator codes for the account API's sign-in (RFC 6238: SHA-1, 6 digits, 30-second
// steps) and the base32 form in which authenticator apps take their secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/codec.h"

namespace talvora::devcloud {

using protocol::Bytes;
using protocol::ByteView;

// RFC 4648 base32 without padding.
std::string toBase32(ByteView b);
std::optional<Bytes> fromBase32(std::string_view s);

// SHA-1 and its HMAC, which authenticator apps compute codes with (libsodium has neither).
Bytes sha1(ByteView data);
Bytes hmacSha1(ByteView key, ByteView data);

std::string totpCode(ByteView secret, std::int64_t unixTime);
// Accepts the code of the current step and of one step either side.
bool totpCheck(ByteView secret, std::string_view code, std::int64_t unixTime);

}  // namespace talvora::devcloud
