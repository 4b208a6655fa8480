// Fuzzes the SCP record protocol with what a server may send. The input is read twice:
// - as the output of a remote "scp -f" that a download reads: record lines through the download's
//   sequence, each file's data skipped by its size, then the byte that ends the data;
// - as the replies of a remote "scp -t" to an upload: reply bytes and their message lines.
// Lines are cut the way the exchange cuts them (at a line feed, at most kMaxScpLine bytes).
// Besides memory errors it checks that every record a download accepts names one safe file
// name, that the record written again reads back the same, and that folders never close below
// the top.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "transfer/scp_wire.hpp"

using namespace mvk::transfer;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The stream as the exchange reads it.
struct Stream {
  std::string_view in;
  std::size_t pos = 0;
  bool done() const { return pos >= in.size(); }
  std::optional<std::uint8_t> byte() {
    if (done()) return std::nullopt;
    return static_cast<std::uint8_t>(in[pos++]);
  }
  // A line without its line feed; none when the stream ends first or the line is too long.
  std::optional<std::string_view> line() {
    const std::size_t nl = in.find('\n', pos);
    if (nl == std::string_view::npos || nl - pos > kMaxScpLine) return std::nullopt;
    std::string_view l = in.substr(pos, nl - pos);
    pos = nl + 1;
    return l;
  }
  void skip(std::uint64_t n) { pos += static_cast<std::size_t>(std::min<std::uint64_t>(n, in.size() - pos)); }
};

void check_record(const ScpRecord& r) {
  check(r.kind == 'C' || r.kind == 'D');
  check(mvk::core::validate_file_name(r.name) == std::optional<std::string>(r.name));
  check(r.name.find_first_of(std::string_view("/\n\0", 3)) == std::string::npos);
  check(scp_decoded(r.name) == r.name);
  const std::string again = std::string(1, r.kind) + "0644 " + std::to_string(r.size) + " " + r.name;
  auto back = parse_scp_record(again);
  check(back && back->kind == r.kind && back->size == r.size && back->name == r.name);
}

void download(std::string_view in) {
  Stream s{in};
  ScpDownloadSequence sequence("tree");
  while (!s.done()) {
    auto line = s.line();
    if (!line) return;  // "connection closed mid-record" or "record line too long"
    const std::size_t depth = sequence.depth();
    auto step = sequence.next(*line);
    if (!step) return;
    switch (step->kind) {
      case ScpStep::Kind::Folder:
        check_record(step->record);
        check(sequence.depth() == depth + 1);
        check(step->top_level == (depth == 0));
        break;
      case ScpStep::Kind::File: {
        check_record(step->record);
        check(sequence.depth() == depth);
        check(step->top_level == (depth == 0));
        s.skip(step->record.size);
        auto end = s.byte();
        if (!end) return;
        auto has_message = scp_reply_has_message(*end);
        if (!has_message) return;
        if (*has_message) {
          if (auto m = s.line()) (void)scp_remote_message(*m);
          return;
        }
        break;
      }
      case ScpStep::Kind::FolderEnd:
        check(depth > 0 && sequence.depth() == depth - 1);
        break;
      case ScpStep::Kind::Nothing:
        check(sequence.depth() == depth);
        break;
    }
  }
}

void upload_replies(std::string_view in) {
  Stream s{in};
  while (auto b = s.byte()) {
    auto has_message = scp_reply_has_message(*b);
    if (!has_message) return;
    if (!*has_message) continue;
    auto m = s.line();
    if (!m) return;
    const TransferError e = scp_remote_message(*m);
    check(e.kind == TransferError::Kind::Remote);
    check(e.text.find('\n') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  download(in);
  upload_replies(in);
  return 0;
}
