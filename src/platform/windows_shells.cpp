// The shell and folder rules of a Windows machine, kept as pure functions over an injected
// environment, file test and process runner.
#include <string>

#include "core/text.hpp"
#include "platform/shells.hpp"

namespace mvk::platform {

namespace {

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Invalid bytes become U+FFFD.
std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) core::append_utf8(out, core::next_code_point(bytes, pos));
  return out;
}

}  // namespace

std::string windows_system32_dir(const WindowsMachine& m) {
  auto root = m.env("SystemRoot");
  if (!root) root = m.env("windir");
  return join(root ? *root : "C:\\Windows", "System32");
}

std::vector<std::string> split_windows_search_path(std::string_view path_var) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  auto flush = [&] {
    // An empty or "." entry would search the current folder: skipped.
    if (!current.empty() && current != ".") out.push_back(current);
    current.clear();
  };
  for (char c : path_var) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      flush();
    } else {
      current += c;
    }
  }
  flush();
  return out;
}

std::vector<std::string> parse_wsl_distributions(std::string_view reg_output) {
  const std::string text = decode_lossy(reg_output);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim(line);
    constexpr std::string_view key = "DistributionName";
    constexpr std::string_view type = "REG_SZ";
    if (!starts_with(line, key)) continue;
    auto rest = core::trim(line.substr(key.size()));  // the end is trimmed already
    if (!starts_with(rest, type)) continue;
    auto name = core::trim(rest.substr(type.size()));
    if (name.empty() || starts_with(name, "docker-desktop")) continue;
    out.emplace_back(name);
  }
  return out;
}

std::vector<LocalShell> discover_windows_shells(const WindowsMachine& m) {
  const auto system32 = windows_system32_dir(m);
  std::vector<LocalShell> out;

  const auto powershell = join(system32, "WindowsPowerShell\\v1.0\\powershell.exe");
  if (m.is_file(powershell)) {
    out.push_back({"powershell", "Windows PowerShell", ShellKind::windowsPowerShell, powershell, {"-NoLogo"}});
  }

  std::optional<std::string> pwsh;
  if (auto path = m.env("PATH")) {
    for (const auto& folder : split_windows_search_path(*path)) {
      if (auto candidate = join(folder, "pwsh.exe"); m.is_file(candidate)) {
        pwsh = candidate;
        break;
      }
    }
  }
  if (!pwsh) {
    if (auto program_files = m.env("ProgramFiles")) {
      if (auto candidate = join(*program_files, "PowerShell\\7\\pwsh.exe"); m.is_file(candidate)) pwsh = candidate;
    }
  }
  if (pwsh) out.push_back({"pwsh", "PowerShell 7", ShellKind::powerShell7, *pwsh, {"-NoLogo"}});

  auto comspec = m.env("ComSpec");
  const auto cmd = comspec && m.is_file(*comspec) ? *comspec : join(system32, "cmd.exe");
  if (m.is_file(cmd)) out.push_back({"cmd", "Command Prompt", ShellKind::cmd, cmd, {}});

  const auto wsl = join(system32, "wsl.exe");
  if (m.is_file(wsl)) {
    auto output = m.run(join(system32, "reg.exe"), {"query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Lxss",
                                                    "/s", "/v", "DistributionName"});
    if (output) {
      for (const auto& name : parse_wsl_distributions(*output)) {
        out.push_back({"wsl:" + name, "WSL: " + name, ShellKind::wsl, wsl, {"-d", name}});
      }
    }
  }
  return out;
}

std::optional<std::string> windows_user_profile_dir(const WindowsMachine& m) { return m.env("USERPROFILE"); }

std::optional<std::string> windows_downloads_dir(const WindowsMachine& m) {
  auto profile = m.env("USERPROFILE");
  if (!profile) return std::nullopt;
  return join(*profile, "Downloads");
}

std::vector<std::string> windows_drive_roots(const std::function<bool(const std::string&)>& root_exists) {
  std::vector<std::string> out;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string root = {letter, ':', '\\'};
    if (root_exists(root)) out.push_back(root);
  }
  return out;
}

}  // namespace mvk::platform
