#pragma once
// The network tools: which tool, the remote shell line of each, the local program of each, and the
// rule that turns a finished run into a pass flag and a one-line summary. Pure functions.
//
// Hosts have passed validate_host (letters, digits, '-', '_', '.', ':' in address literals, no
// label beginning with '-'); the remote lines single-quote them all the same.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enum_names.hpp"
#include "core/transfer_records.hpp"

namespace mvk::core {

// NetTool and its reader: core/transfer_records.hpp.

// "Ping", "PortCheck", "DnsLookup", "Traceroute": the names in the log event.
std::string_view net_tool_log_name(NetTool tool);

// One enclosing pair of square brackets removed ("[::1]" -> "::1"); anything else unchanged.
std::string_view strip_host_brackets(std::string_view host);

// The shell line run on a session's host. Standard error is joined to standard output; the port
// check succeeds (exit status 0) exactly when the connection was made.
std::string remote_tool_command(NetTool tool, std::string_view host, std::uint16_t port);

// A program of this machine: its name (looked up in the system folders only), its arguments.
struct LocalProgram {
  std::string program;
  std::vector<std::string> args;
};
// ping and traceroute; none for the port check and the DNS lookup, which start no program.
std::optional<LocalProgram> local_tool_command(NetTool tool, std::string_view host);

struct NetSummary {
  bool ok = false;
  std::string_view summary;
};
// ping: "Reachable" / "No reply"; port check: "Port open" / "Closed or filtered"; DNS lookup:
// "Resolved" / "Not found"; traceroute: "Done" / "Failed". `succeeded`: the exit status was 0.
NetSummary summarize_net_tool(NetTool tool, bool succeeded, std::string_view output);

}  // namespace mvk::core
