#pragma once
// Remote-desktop viewers started against a local forward: xfreerdp for RDP, a VNC viewer (the
// configured one, else the first of TigerVNC, TightVNC and ssvnc found on PATH) for VNC. Each
// gets the forward's address in its own syntax. Programs are started by absolute path only
// (PATH is searched here, skipping empty and relative entries), with our environment and
// folder, our standard streams and no other inherited descriptor.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mvk::tunnel {

enum class DesktopProtocol { Rdp, Vnc };

struct ViewerCommand {
  std::string program;  // absolute path
  std::vector<std::string> args;
  bool operator==(const ViewerCommand&) const = default;
};

// The port after the last ':' ("127.0.0.1:5000", "[::1]:5000"); one leading '+' accepted;
// none without ':', for an empty or non-decimal rest, or above 65535.
std::optional<std::uint16_t> port_of_address(std::string_view address);

// RDP: the client with "/v:127.0.0.1:PORT"; VNC: the viewer with "127.0.0.1::PORT" (a double
// colon: a port, not a display number). None without a program.
std::optional<ViewerCommand> build_viewer_command(DesktopProtocol protocol, std::uint16_t local_port,
                                                  const std::optional<std::string>& program);

using ProgramProbe = std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)>;

// The VNC viewer: the configured one when set (an absolute path that exists, or a bare name found
// on PATH; nothing else is tried then), otherwise the first of xtigervncviewer, xtightvncviewer
// and ssvncviewer on PATH.
std::optional<std::string> choose_vnc_viewer(const std::optional<std::string>& configured, std::string_view path_var,
                                             const ProgramProbe& probe);
// The RDP client: xfreerdp on PATH.
std::optional<std::string> find_rdp_client(std::string_view path_var, const ProgramProbe& probe);

// The probe of this machine (an executable regular file) and this process's PATH.
std::optional<std::filesystem::path> executable_program(const std::filesystem::path& path);
std::string process_path_var();

// Starts the viewer and hands it to a detached thread that waits for its exit; the pid, or the
// operating system's error text.
core::Result<pid_t, std::string> start_viewer(const ViewerCommand& command);

}  // namespace mvk::tunnel
