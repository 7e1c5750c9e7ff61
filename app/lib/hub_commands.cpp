/*
 * Turns hub and unattended-access requests into engine calls, each in a coroutine that reads its
 * arguments, awaits one engine operation and converts the result to a reply. Failures go through
 * format_user_error, so the page gets display text rather than an engine error. A change of hub
 * settings ends either in the plain conversion or in the one that first notifies the updater;
 * which of the two a command uses decides whether the page's update status is refreshed.
 */
#include "app/lib/hub_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include "app/lib/command_support.hpp"
#include "app/lib/user_text.hpp"
#include "engine/engine.hpp"
#include "engine/hub/hub_nodes.hpp"

namespace tarnwick::app {

namespace {

namespace asio = boost::asio;
using engine::DaemonResult;
using engine::LiveHostStatus;

template <class T>
Reply answer(const DaemonResult<T>& r) {
  if (!r) return Reply::error(format_user_error(r.error()));
  return Reply::value(*r);
}

// A successful change that may enter or leave direct-only mode: the page's update status follows.
Reply answer_and_push_update_status(const CommandContext& ctx,
                                    const DaemonResult<LiveHostStatus>& r) {
  // The hook may be unset, and a failed change pushes nothing. Success is the sole test of the
  // result: a push goes out even when the mode was the same before.
  if (r && ctx.state->updater_hooks.emit_status) {
    ctx.state->updater_hooks.emit_status(*ctx.handle, *ctx.state);
  }
  return answer(r);
}

// Parameters are taken by value so that they live in the coroutine frame; references to the
// caller's objects could dangle once the await suspends.
base::Task<Reply> set_hub_mode(CommandContext ctx, Args args) {
  const auto req = args.get<SetHubModeRequest>("req");
  auto r = co_await ctx.state->engine->set_hub_mode(req.mode, req.preferred_region);
  co_return answer_and_push_update_status(ctx, r);
}

// Uses the plain answer, so choosing a node pushes no update status even when it ends direct-only
// mode.
base::Task<Reply> select_hub_node(CommandContext ctx, Args args) {
  auto r = co_await engine::select_hub_node(ctx.state->engine, args.get<std::string>("nodeId"));
  co_return answer(r);
}

// nodeId may be left out, in which case the hub in use is probed.
base::Task<Reply> probe_hub_node(CommandContext ctx, Args args) {
  auto r = co_await engine::probe_hub_node(ctx.state->engine,
                                           args.get<std::optional<std::string>>("nodeId"));
  co_return answer(r);
}

base::Task<Reply> delete_relay_node(CommandContext ctx, Args args) {
  auto r = co_await engine::delete_relay_node(ctx.state->engine, args.get<base::Uuid>("id"));
  co_return answer(r);
}

base::Task<Reply> configure_p2p_server(CommandContext ctx, Args args) {
  const auto& req = args.get<ConfigureP2pServerRequest>("req");
  engine::SelfHostedHubFields fields;
  fields.signal_addr = req.signal_addr;
  fields.server_pubkey_hex = req.server_pubkey_hex;
  fields.relay_addr = req.relay_addr;
  fields.name = req.name;
  fields.access_key = req.access_key;
  fields.wss_url = req.wss_url;
  auto r = co_await ctx.state->engine->configure_p2p_server_full(std::move(fields));
  co_return answer(r);
}

base::Task<Reply> import_p2p_server_uri(CommandContext ctx, Args args) {
  const auto& req = args.get<ImportP2pServerRequest>("req");
  auto r = co_await engine::import_p2p_server_uri(ctx.state->engine, req.uri, req.access_key);
  co_return answer(r);
}

base::Task<Reply> clear_p2p_server(CommandContext ctx, Args) {
  auto r = co_await engine::clear_p2p_server(ctx.state->engine);
  co_return answer_and_push_update_status(ctx, r);
}

base::Task<Reply> set_unattended_access(CommandContext ctx, Args args) {
  const auto& req = args.get<SetUnattendedAccessRequest>("req");
  std::optional<base::Secret> passcode;
  if (req.passcode) {
    // A blank passcode is passed on as none at all, and the engine gets the trimmed text: "
    // abcdefg " arrives as 7 characters. The view points into req, which outlives it.
    const std::string_view typed = protocol::trim_unicode_whitespace(*req.passcode);
    if (!typed.empty()) passcode.emplace(typed);
  }
  const auto& engine = ctx.state->engine;
  auto r =
      co_await engine->set_unattended_access(req.enabled, std::move(passcode), req.auto_generate);
  if (!r) co_return Reply::error(format_user_error(r.error()));
  // The generated passcode leaves the process only in this reply, shown to the user once.
  UnattendedAccessResponse response;
  response.status = std::move(r->status);
  if (r->generated_passcode)
    response.generated_passcode = std::string(r->generated_passcode->str());
  response.quillton_uri = engine->quillton_handoff_uri_for_host();
  co_return Reply::value(response);
}

}  // namespace

// The names are the contract with the page: renaming one here breaks its callers.
void register_hub_commands(Dispatcher& d) {
  d.add("set_hub_mode", AsyncBody(set_hub_mode));
  d.add("select_hub_node", AsyncBody(select_hub_node));
  d.add("probe_hub_node", AsyncBody(probe_hub_node));
  d.add("delete_relay_node", AsyncBody(delete_relay_node));
  d.add("configure_p2p_server", AsyncBody(configure_p2p_server));
  d.add("import_p2p_server_uri", AsyncBody(import_p2p_server_uri));
  d.add("clear_p2p_server", AsyncBody(clear_p2p_server));
  d.add("set_unattended_access", AsyncBody(set_unattended_access));
}

}  // namespace tarnwick::app
