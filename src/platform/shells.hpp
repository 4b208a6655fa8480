#pragma once
// Local shells that a local terminal can start, and the user's folders. Both providers carry no
// state: every call looks at the machine afresh.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mvk::platform {

enum class ShellKind { windowsPowerShell, powerShell7, cmd, wsl, posix };

// "windowsPowerShell", "powerShell7", "cmd", "wsl", "posix".
std::string_view shell_kind_name(ShellKind kind);

struct LocalShell {
  std::string id;  // stable: what the page passes back to open it
  std::string label;
  ShellKind kind = ShellKind::posix;
  std::string program;  // full path of the executable
  std::vector<std::string> args;

  bool operator==(const LocalShell&) const = default;
};

// [{"id":..,"label":..,"kind":..,"program":..,"args":[..]}, ...], or the error
// "path contains invalid UTF-8 characters" for a program path that is no UTF-8 text.
core::Result<std::string, std::string> local_shells_to_json(const std::vector<LocalShell>& shells);

class ShellProvider {
 public:
  virtual ~ShellProvider() = default;
  virtual std::vector<LocalShell> discover_local_shells() const = 0;
  // The first discovered shell whose id equals `id` exactly.
  std::optional<LocalShell> find_local_shell(std::string_view id) const;
};

class FolderProvider {
 public:
  virtual ~FolderProvider() = default;
  virtual std::vector<std::filesystem::path> list_drive_roots() const = 0;
  virtual std::optional<std::filesystem::path> user_profile_dir() const = 0;
  virtual std::optional<std::filesystem::path> downloads_dir() const = 0;
};

// The providers of this machine.
std::shared_ptr<const ShellProvider> open_shell_provider();
std::shared_ptr<const FolderProvider> open_folder_provider();

// ---- The Linux rules, over an injected view of the machine (tested with fixtures).

// The real file behind `path` when it is an executable regular file, else none.
using ExecutableProbe = std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)>;

// The probe of this machine: symbolic links followed, then a regular file that we may execute.
std::optional<std::filesystem::path> executable_file(const std::filesystem::path& path);

// $SHELL first, then the entries of /etc/shells in order, then pwsh when it is installed; only
// absolute paths of executable files, one entry per real file. The id is the program's file name
// ("bash"), or its listed path when another file of that name came first; pwsh is PowerShell 7.
std::vector<LocalShell> posix_shells(const std::optional<std::string>& shell_var, std::string_view etc_shells,
                                     const std::optional<std::filesystem::path>& pwsh, const ExecutableProbe& probe);

// The first executable `name` in the folders of a PATH value; empty and relative folders are
// skipped.
std::optional<std::filesystem::path> find_in_path(std::string_view path_var, std::string_view name,
                                                  const ExecutableProbe& probe);

// XDG_DOWNLOAD_DIR of a user-dirs.dirs text ("$HOME/..." or an absolute path), or none.
std::optional<std::filesystem::path> xdg_download_dir(std::string_view user_dirs, const std::filesystem::path& home);

// ---- The Windows rules, as pure functions over an injected environment.

struct WindowsMachine {
  std::function<std::optional<std::string>(std::string_view)> env;
  // True when the path names a file (not a folder, not a symbolic link).
  std::function<bool(const std::string&)> is_file;
  // Runs a program with arguments without a console window; its standard output when it exited
  // with 0, none when it could not start or failed.
  std::function<std::optional<std::string>(const std::string&, const std::vector<std::string>&)> run;
};

// %SystemRoot%, else %windir%, else C:\Windows; then "System32".
std::string windows_system32_dir(const WindowsMachine& m);
// A PATH value split at ';' outside double quotes, quotes removed; empty and "." entries dropped.
std::vector<std::string> split_windows_search_path(std::string_view path_var);
// Distribution names from `reg.exe query ... /v DistributionName` output, in output order.
std::vector<std::string> parse_wsl_distributions(std::string_view reg_output);
// Windows PowerShell, PowerShell 7, Command Prompt, then one entry per WSL distribution.
std::vector<LocalShell> discover_windows_shells(const WindowsMachine& m);
std::optional<std::string> windows_user_profile_dir(const WindowsMachine& m);
std::optional<std::string> windows_downloads_dir(const WindowsMachine& m);
// "A:\" to "Z:\" that exist, in letter order.
std::vector<std::string> windows_drive_roots(const std::function<bool(const std::string&)>& root_exists);

}  // namespace mvk::platform
