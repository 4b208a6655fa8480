#pragma once
// Clock, UTC time text and the local user: the few facts of the machine that audit records and
// time stamps rest on.

#include <cstdint>
#include <string>

namespace mvk::core {

// The current system time as Unix epoch milliseconds; 0 while the clock stands before 1970.
std::int64_t now_unix_ms();

// Milliseconds since the epoch for a clock reading of whole seconds and nanoseconds (as the system
// clock reports it); a reading before the epoch gives 0 and the sub-millisecond part is dropped.
std::int64_t unix_ms_from_clock(std::int64_t seconds, std::int64_t nanoseconds);

// "YYYY-MM-DDTHH:MM:SSZ" in the proleptic Gregorian calendar, for every signed 64-bit value. The
// year has at least four characters (a minus sign counts), "0000", "-001", "10000".
std::string utc_time_text(std::int64_t at_ms);

// The audit actor: USERNAME, else USER, else "unknown"; a blank or non-UTF-8 value never comes back.
std::string local_user_name();

}  // namespace mvk::core
