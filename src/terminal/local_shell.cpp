#include "terminal/local_shell.hpp"

#include <pthread.h>

#include <thread>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/os_error.hpp"

namespace mvk::terminal {

namespace {

// Starts a detached, named thread; the operating system's error text when it cannot.
template <class F>
std::optional<std::string> start_thread(const char* name, F body) {
  try {
    std::thread([name, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name);
      body();
    }).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    return platform::os_error_text(e.code());
  }
}

void run_pty_reader(std::shared_ptr<platform::PtyMaster> master, std::unique_ptr<OutputSink> sink) {
  std::vector<std::uint8_t> buffer(kPtyReadBuffer);
  while (std::size_t n = master->read(buffer)) sink->on_output({buffer.data(), n});
}

void run_pty_writer(std::shared_ptr<platform::PtyMaster> master, InputQueue<Bytes>::Receiver input) {
  while (auto data = input.receive())
    if (!master->write_all(*data)) break;
}

}  // namespace

LocalTerminal::LocalTerminal(InputQueue<Bytes>::Sender input,
                             std::shared_ptr<platform::PtyMaster> master,
                             platform::PtyChild::Killer killer, int pid)
    : input_(std::move(input)), master_(std::move(master)), killer_(std::move(killer)), pid_(pid) {}

LocalTerminal::~LocalTerminal() {
  kill();
  input_.release();
  master_->close();
}

void LocalTerminal::kill() {
  std::lock_guard lock(killer_mutex_);
  killer_.kill();
}

core::Result<void, TerminalError> LocalTerminal::resize(std::uint16_t cols, std::uint16_t rows) {
  if (cols < 1 || cols > 1000)
    return core::fail(TerminalError::io(std::string("cols: must be between 1 and 1000")));
  if (rows < 1 || rows > 500)
    return core::fail(TerminalError::io(std::string("rows: must be between 1 and 500")));
  std::lock_guard lock(pty_mutex_);
  if (master_->closed()) return core::fail(TerminalError::closed());
  auto r = master_->resize(cols, rows);
  if (!r) return core::fail(TerminalError::io(r.error()));
  return {};
}

core::Result<std::unique_ptr<LocalTerminal>, TerminalError> start_local_shell(LocalShellStart start) {
  platform::PtyCommand command{start.program, start.args, start.cwd,
                               {{"TERM", kShellTerm}, {"COLORTERM", kShellColorTerm}}};
  auto spawned = platform::spawn_in_pty(command, start.cols, start.rows);
  if (!spawned) return core::fail(TerminalError::spawn(spawned.error()));
  auto master = spawned->master;
  auto child = std::make_shared<platform::PtyChild>(std::move(spawned->child));
  auto killer = child->killer();
  const int pid = child->pid();

  auto abandon = [&](std::string text) {
    master->close();
    killer.kill();
    child->wait();
    return core::fail(TerminalError::spawn(std::move(text)));
  };

  if (auto err = start_thread("pty-reader", [master, sink = std::move(start.output)]() mutable {
        run_pty_reader(std::move(master), std::move(sink));
      }))
    return abandon(*err);
  auto [sender, receiver] = InputQueue<Bytes>::make();
  if (auto err = start_thread("pty-writer", [master, rx = std::move(receiver)]() mutable {
        run_pty_writer(std::move(master), std::move(rx));
      }))
    return abandon(*err);
  if (auto err = start_thread("pty-wait", [child, exit = std::move(start.exit)]() mutable {
        auto code = child->wait();
        platform::module_logger("maravelkin_terminal")
            .debug("local shell exited code={}", code ? std::to_string(*code) : "none");
        if (exit) exit->on_exit(code);
      })) {
    sender.release();
    return abandon(*err);
  }
  return std::make_unique<LocalTerminal>(std::move(sender), std::move(master), std::move(killer),
                                         pid);
}

}  // namespace mvk::terminal
