/*
 * Carries one invocation from raw arguments to a RunResult. run_cli_command sets up logging,
 * parses the arguments and settles the IPC path and data directory, then awaits dispatch, which
 * calls the handler for the chosen command. Parsing can end the run early with an Exit, before a
 * place is worked out.
 */
#include "cli/run.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/log.hpp"
#include "cli/commands.hpp"
#include "cli/daemon_commands.hpp"
#include "cli/definition.hpp"
#include "cli/serve_headless.hpp"
#include "cli/update.hpp"
#include "daemon/startup.hpp"

namespace tarnwick::cli {
namespace {

// Success becomes monostate; a failure hands its ProgramError on by move.
daemon::RunResult from(base::Result<void, daemon::ProgramError> r) {
  if (r) return std::monostate{};
  return std::move(r).error();
}

// Both parameters are references, so the caller must keep them alive across suspensions;
// run_cli_command does so by awaiting at once. Only status and diagnose use the place.
boost::asio::awaitable<daemon::RunResult> dispatch(const Cli& cli, const DaemonPlace& place) {
  const std::string& ipc_path = place.ipc_path;
  const bool json = cli.json;
  const auto& command = cli.command.value;
  if (const auto* p = std::get_if<CliCommand::Parse>(&command)) {
    co_return from(print_parsed_target(p->target, to_session_mode(p->mode), json));
  }
  if (const auto* d = std::get_if<CliCommand::Direct>(&command)) {
    co_return from(print_direct_target(d->addr, to_session_mode(d->mode), d->fp, json));
  }
  if (const auto* w = std::get_if<CliCommand::Wol>(&command)) {
    co_return from(co_await run_wol(w->mac, w->broadcast, json));
  }
  if (const auto* f = std::get_if<CliCommand::Forward>(&command)) {
    co_return from(
        co_await run_local_forward(f->spec, to_forward_proto(f->proto), f->allow_lan, json));
  }
  if (const auto* h = std::get_if<ServeHeadlessArgs>(&command)) {
    co_return from(co_await run_serve_headless(*h, json));
  }
  if (const auto* u = std::get_if<CliCommand::Update>(&command)) {
    if (const auto* c = std::get_if<UpdateAction::Check>(&u->action.value)) {
      co_return from(co_await run_update_check(c->update_url, json));
    }
    const auto& a = std::get<UpdateAction::Apply>(u->action.value);
    co_return from(co_await run_update_apply(a.yes, a.dry_run, a.update_url, json));
  }
  if (std::holds_alternative<CliCommand::Status>(command)) {
    co_return from(co_await run_status(ipc_path, json));
  }
  // Diagnose is reached by elimination, so a new CliCommand alternative without its own test above
  // would run it.
  co_return from(co_await run_diagnose(ipc_path, json, place.data_dir));
}

}  // namespace

void print_out(std::string_view text) {
  // The explicit size matters because a string_view need not end in a zero byte.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Takes argv by value so the coroutine frame owns the strings while it is suspended.
boost::asio::awaitable<daemon::RunResult> run_cli_command(std::vector<std::string> argv) {
  base::init_logging("warn", base::LogStream::standard_error);
  auto parsed = parse_cli(argv);
  if (auto* exit = std::get_if<daemon::cmdline::Exit>(&parsed)) co_return std::move(*exit);
  const Cli& cli = std::get<Cli>(parsed);
  // With an explicit IPC path the data directory is derived from that path, so the two belong
  // together.
  const DaemonPlace place = cli.ipc_path ? DaemonPlace{*cli.ipc_path, data_dir_for(*cli.ipc_path)}
                                         : default_daemon_place();
  base::log_event("tarnwick_cli", spdlog::level::debug, "tarnwick-cli command line parsed",
                  {{"ipc", place.ipc_path}, {"json", cli.json}});
  co_return co_await dispatch(cli, place);
}

}  // namespace tarnwick::cli
