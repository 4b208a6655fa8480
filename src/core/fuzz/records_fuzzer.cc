// Fuzzes the JSON readers of the records the page sends and the core stores: the first byte
// picks the record, the rest is its JSON text. A reader may refuse anything, but only with its
// failure text: never a crash, a hang, or any other exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "core/profile.hpp"
#include "core/settings.hpp"
#include "core/stream_records.hpp"
#include "core/transfer_records.hpp"
#include "core/tunnel.hpp"
#include "core/uuid.hpp"
#include "core/workspace.hpp"

using namespace mvk::core;

namespace {

template <class T>
void read_as_record(std::string_view text) {
  (void)json::read_text<T>(text);
}

using Reader = void (*)(std::string_view);
constexpr Reader readers[] = {
    read_as_record<AuthConfig>,       read_as_record<ProfileDraft>,     read_as_record<SecretUpdate>,
    read_as_record<TunnelDraft>,      read_as_record<TransferRequest>,  read_as_record<MultiExecRequest>,
    read_as_record<ContainerTarget>,  read_as_record<Approver>,         read_as_record<ApprovalPolicy>,
    read_as_record<Authorization>,    read_as_record<PlatformEntry>,    read_as_record<Manifest>,
    read_as_record<SerialConfig>,     read_as_record<TelnetTarget>,     read_as_record<TerminalSize>,
    read_as_record<WorkspaceProfile>, read_as_record<WorkspaceTunnel>,  read_as_record<EnvironmentDef>,
    read_as_record<Snippet>,          read_as_record<HighlightRule>,    read_as_record<TerminalSettings>,
    read_as_record<TransferSettings>, read_as_record<LoggingSettings>,  read_as_record<ConnectionSettings>,
    read_as_record<UpdateSettings>,   read_as_record<Uuid>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  readers[data[0] % std::size(readers)](text);
  (void)Uuid::parse(text);
  return 0;
}
