#pragma once
// Containers and pods on a remote host: the target records the page sends, the shell texts that
// probe, list, act on and enter them, and the parsers of what those texts print.
//
// Every value from the page enters a shell text only through shell_quote: 1 to 253 bytes, no
// control character, single-quoted (a ' inside becomes '\''). Pod, container and namespace names
// must not begin with "-" either: quoted or not, the tool would read them as options.
//
// The builders fail with the refusal's message (the command layer makes it INVALID_ARGUMENT); a
// message never holds the refused value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enum_names.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/transfer_records.hpp"

namespace mvk::core {

// ContainerTarget, ContainerRuntime and ContainerAction with their readers: core/transfer_records.hpp.

using ShellText = Result<std::string, std::string>;

// The Kubernetes tools in the probe's order of preference.
inline constexpr std::array<std::string_view, 4> kKubernetesClis{"kubectl", "k3s kubectl", "microk8s kubectl", "oc"};

// Stands first in every probe, listing and action text: the usual folders of these tools.
inline constexpr std::string_view kRemotePathPrefix =
    "export PATH=\"$PATH:/usr/local/bin:/snap/bin:$HOME/bin:$HOME/.local/bin\"; ";

// What the interactive line runs inside the pod or container.
inline constexpr std::string_view kInteractiveShellScript = "command -v bash >/dev/null 2>&1 && exec bash || exec sh";

// `label` names the value in the refusal: "the {label} is empty or too long", "the {label}
// contains control characters".
ShellText shell_quote(std::string_view text, std::string_view label);
// shell_quote, and "the {label} must not begin with \"-\"" for a name a tool would take for an option.
ShellText quote_name(std::string_view text, std::string_view label);
// Single-quotes a text already known to be harmless to the shell's parsing (no length or
// character rule).
std::string single_quote(std::string_view text);

// The trimmed text when something is left, else none.
std::optional<std::string> non_empty_text(const std::optional<std::string>& text);

// The tool ("kubectl" when absent; else exactly one of kKubernetesClis, or "unknown Kubernetes
// tool"), with " --context 'ctx'" when a context is given. The tool is checked first.
ShellText kube_cli_prefix(const std::optional<std::string>& cli, const std::optional<std::string>& context);

// Prints the sections @@KUBE (the first tool found), @@CONTEXTS, @@CURRENT, @@DOCKER ("yes").
std::string kube_probe_script();

// Prints "@@NS", the tool's "namespace/NAME" lines, "@@PODS" and the pods document on standard
// output; the tool's complaint about the pods stays on standard error. Context and namespace are
// trimmed by the caller (none when empty); without a namespace every namespace is listed.
ShellText pods_list_script(const std::optional<std::string>& cli, const std::optional<std::string>& context,
                           const std::optional<std::string>& ns);

// docker's container list, one JSON object per line on standard output.
std::string docker_list_command();

// logs / describe / restart of a target, standard error joined to standard output. The tail is
// clamped to 10..5000.
ShellText container_action_command(ContainerAction action, const ContainerTarget& target, std::uint32_t tail);

// "docker container NAME" or "pod NS/NAME" with " (context CTX)"; for people, not for a shell.
std::string container_target_label(const ContainerTarget& target);

// The line typed into the session's terminal that opens bash (or sh) inside the target.
ShellText container_shell_line(const ContainerTarget& target);

// ---------------------------------------------------------------------------------------------
// What the texts print

struct ContainerProbe {
  std::optional<std::string> kube_cli;
  std::vector<std::string> contexts;
  std::optional<std::string> current_context;
  bool docker = false;
};
// Never fails: whatever is missing keeps its default.
ContainerProbe parse_container_probe(std::string_view output);
void to_json(json::Writer& w, const ContainerProbe& p);

struct PodSummary {
  std::string ns;
  std::string name;
  std::string status;
  std::string ready;
  bool healthy = false;
  std::uint32_t restarts = 0;
  std::optional<std::string> created;
  std::optional<std::string> node;
  std::vector<std::string> containers;
};
void to_json(json::Writer& w, const PodSummary& p);

struct ContainerSummary {
  std::string id, name, image, state, status, ports;
};
void to_json(json::Writer& w, const ContainerSummary& c);

// The namespace names of the listing's head and the pods text after the first "@@PODS".
struct PodsOutput {
  std::vector<std::string> namespaces;
  std::string pods_text;
};
PodsOutput parse_pods_output(std::string_view output);

// The first four lines of the trimmed output, or "the command returned nothing".
std::string command_output_error(std::string_view output);

// A pods document ({"items": [...]}) as sorted rows, or the error text of the whole text.
Result<std::vector<PodSummary>, std::string> parse_pods_json(std::string_view text);
// docker's lines as sorted rows, or the error text of the whole output at the first line that is
// no JSON document. No non-blank line is an empty list.
Result<std::vector<ContainerSummary>, std::string> parse_docker_ps(std::string_view output);

}  // namespace mvk::core
