#pragma once
// Masks secrets in free text before it is logged, returned or stored: everything from the first
// "-----BEGIN" on becomes "[REDACTED PRIVATE KEY]", and the value after a password-like key word
// ("password", "passwd", "passphrase", "secret", "token", "api_key", in any ASCII case, also
// inside longer words) followed by optional blanks and ':' or '=' becomes "[REDACTED]". A value
// ends at white space, '&', ',' or ';'. Best effort: other forms (quoted values, other words)
// are not recognised.
#include <string>
#include <string_view>

namespace mvk::security {

std::string redact_secrets(std::string_view text);

}  // namespace mvk::security
