#pragma once
// Field rules shared by the drafts of the core: environment labels and hosts.
#include <string>
#include <string_view>

#include "core/json_fwd.hpp"
#include "core/result.hpp"
#include "core/validation_error.hpp"

namespace mvk::core {

// Trims, upper-cases ASCII letters and accepts 1-16 of A-Z, 0-9, '_' and '-'. Failure:
// {"environment", "must be 1-16 characters: letters, digits, '_' or '-'"}.
Result<std::string, ValidationError> normalize_environment_tag(std::string_view text);

// The environment rule as a JSON field reader: a string that passes the rule, else a read
// failure whose text is the rule's text form.
std::string read_environment_tag(const json::Value& v);

// Host names and IP literals (not trimmed here). Failures under field "host": "is required" and
// "must be a hostname or IP address".
Result<void, ValidationError> validate_host(std::string_view text);

// True when `text` is, as a whole, an IPv4 address in dotted-decimal form or an IPv6 address in
// its standard text form. Zone suffixes ("fe80::1%3") are refused.
bool is_ip_literal(std::string_view text);

}  // namespace mvk::core
