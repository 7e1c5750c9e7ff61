// The dispatcher of the control socket: one decoded request to its result value or error. Only
// upsert_port_forward (name resolution, binding) and probe_hub_node (the network) wait.
#include "daemon/runtime.hpp"
#include "protocol/uri.hpp"

namespace tarnwick::daemon {

namespace {

// Turns a method's DaemonResult into a reply in one step: an error is moved on unchanged, a value
// goes through to_result. Branches that must first wrap the value in a result type of their own
// check for the error themselves.
template <class T>
IpcOperationResult result_of(engine::DaemonResult<T> value) {
  if (!value) return std::unexpected(std::move(value).error());
  return to_result(*value);
}

}  // namespace

// Tests the request against one alternative after another. A variant holds a single alternative,
// so at most one branch matches, and each branch ends in co_return. The method is taken by value
// and so lives in the coroutine's frame, which keeps the pointers from get_if valid across a
// co_await.
base::Task<IpcOperationResult> DaemonRuntime::dispatch(IpcMethod method) {
  using namespace ipc;
  if (std::holds_alternative<GetStatus>(method)) co_return to_result(status());
  if (const auto* m = std::get_if<SetAssistEnabled>(&method)) {
    auto set = set_assist_enabled(m->enabled);
    // This tests for an error, not for a value of false: the resulting setting is *set, and it
    // goes into the reply.
    if (!set) co_return std::unexpected(std::move(set).error());
    co_return to_result(AssistEnabledResult{*set});
  }
  if (std::holds_alternative<RotateTempCode>(method)) {
    co_return to_result(TempCodeResult{rotate_temp_code()});
  }
  if (const auto* m = std::get_if<SetAuthMode>(&method)) co_return result_of(set_auth_mode(m->mode));
  if (std::holds_alternative<ListDevices>(method)) co_return result_of(list_devices());
  if (const auto* m = std::get_if<UpsertDevice>(&method)) {
    if (auto stored = db_->upsert_device(m->device); !stored) {
      // The error from db_ is turned into a DaemonError here, since it doesn't come from one of
      // the runtime's own methods.
      co_return std::unexpected(engine::DaemonError(stored.error()));
    }
    // The id is the request's own, sent back once the store has succeeded.
    co_return to_result(IdResult{m->device.id});
  }
  if (const auto* m = std::get_if<DeleteDevice>(&method)) {
    auto deleted = db_->delete_device(m->id);
    if (!deleted) co_return std::unexpected(engine::DaemonError(deleted.error()));
    co_return to_result(DeletedResult{*deleted});
  }
  if (std::holds_alternative<ListSessions>(method)) co_return to_result(list_sessions());
  if (const auto* m = std::get_if<DisconnectSession>(&method)) {
    co_return to_result(DisconnectedResult{disconnect_session(m->session_id)});
  }
  if (std::holds_alternative<DisconnectAll>(method)) {
    co_return to_result(DisconnectedCountResult{disconnect_all()});
  }
  if (std::holds_alternative<ListPortForwards>(method)) co_return result_of(list_port_forwards());
  // The pointer is non-const so that the record can be moved out; std::move through a const
  // pointer would copy it. After the move only start_immediately is still read from m.
  if (auto* m = std::get_if<UpsertPortForward>(&method)) {
    storage::PortForwardRecord record = std::move(m->record);
    co_return result_of(co_await upsert_port_forward(std::move(record), m->start_immediately));
  }
  if (const auto* m = std::get_if<DeletePortForward>(&method)) {
    auto deleted = delete_port_forward(m->id);
    if (!deleted) co_return std::unexpected(std::move(deleted).error());
    co_return to_result(DeletedResult{*deleted});
  }
  if (std::holds_alternative<ListRelayNodes>(method)) co_return result_of(list_relay_nodes());
  if (const auto* m = std::get_if<UpsertRelayNode>(&method)) {
    if (auto stored = db_->upsert_relay_node(m->node); !stored) {
      co_return std::unexpected(engine::DaemonError(stored.error()));
    }
    co_return to_result(IdResult{m->node.id});
  }
  if (auto* m = std::get_if<SetHubMode>(&method)) {
    std::optional<std::string> region = std::move(m->preferred_region);
    co_return result_of(co_await set_hub_mode(m->mode, std::move(region)));
  }
  if (auto* m = std::get_if<SelectHubNode>(&method)) {
    std::string node_id = std::move(m->node_id);
    co_return result_of(co_await select_hub_node(std::move(node_id)));
  }
  if (auto* m = std::get_if<ProbeHubNode>(&method)) {
    // An absent node_id is passed on as it is, so probe_hub_node decides what that means.
    std::optional<std::string> node_id = std::move(m->node_id);
    co_return result_of(co_await probe_hub_node(std::move(node_id)));
  }
  if (std::holds_alternative<GetSettings>(method)) co_return result_of(get_settings());
  if (auto* m = std::get_if<UpdateSettings>(&method)) {
    ipc::SettingsPatch patch = std::move(m->settings);
    co_return result_of(co_await update_settings(std::move(patch)));
  }
  if (const auto* m = std::get_if<ParseOmniTarget>(&method)) {
    // A request without default_mode is parsed with Control as the default; one that names a mode
    // passes that instead.
    auto parsed = protocol::OmniTarget::parse(
        m->target, m->default_mode.value_or(protocol::SessionMode::Control));
    if (!parsed) co_return std::unexpected(engine::DaemonError(parsed.error()));
    co_return to_result(*parsed);
  }
  if (const auto* m = std::get_if<ListAuditLogs>(&method)) {
    co_return result_of(list_audit_logs(m->limit.value));
  }
  // Reached when no branch above matched. A method type added to the variant needs its own branch
  // before this line, or its request is answered with the runtime mode.
  co_return to_result(get_runtime_mode());
}

}  // namespace tarnwick::daemon
