// The input path on loopback: a batch of one pointer move and one key press, each from the call
// to the moment the host has recorded it, sent through the application's command layer (JSON
// arguments through the dispatcher) and through the engine's own call on the same connection in
// the same run, beside the control stream's ping round trip. The command layer's cost is the
// difference of the medians (bound: under 0.2 ms; 5 ms in the brief CI run, a Debug build on a
// busy machine). A lost event fails the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/lib/app_state.hpp"
#include "app/lib/dispatcher.hpp"
#include "app/lib/session_commands.hpp"
#include "bench/bounds.hpp"
#include "bench/engine_pair.hpp"
#include "bench/stats.hpp"
#include "engine/engine.hpp"
#include "protocol/json.hpp"

namespace {

using namespace tarnwick;
namespace json = tarnwick::protocol::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SilentHandle final : public app::AppHandle {
 public:
  void emit(std::string_view, std::string_view) override {}
  void exit(int) override {}
  void show_main_window() override {}
  void hide_main_window() override {}
  void focus_main_window() override {}
  void set_tray_tooltip(std::string_view) override {}
};

struct Sample {
  std::vector<double> us;
  double median() const { return bench::percentile(us, 0.5); }
  double p95() const { return bench::percentile(us, 0.95); }
};

void BM_InputCommandBesideEngineCall(benchmark::State& state) {
  bench::EnginePair pair;
  engine::DirectConnectRequest req;
  req.target = "127.0.0.1:" + std::to_string(pair.host->bound_port);
  req.passcode = std::string(pair.host->credentials().temp_code().str());
  req.temp_password = std::string(pair.host->credentials().temp_password().str());
  req.mode = protocol::SessionMode::Control;
  auto snap = pair.run(pair.viewer->connect_to_peer(req));
  if (!snap) return state.SkipWithError(snap.error().message().c_str());
  const base::Uuid sid = snap->session_id;

  auto app_state = std::make_shared<app::AppState>();
  app_state->engine = pair.viewer;
  app::Dispatcher dispatcher(pair.pool.get_executor(),
                             app::CommandContext{app_state, std::make_shared<SilentHandle>()});
  app::register_session_commands(dispatcher);

  protocol::KeyEvent key;
  key.code = "KeyA";
  key.text = "a";
  key.pressed = true;
  const protocol::InputEvent key_event{key};
  auto move_event = [](int i) {
    protocol::MoveAbsolute m;
    m.norm_x = 0.25 + (i % 100) / 1000.0;
    m.norm_y = 0.5;
    return protocol::InputEvent{protocol::MouseEvent{m}};
  };

  std::size_t recorded = pair.host->recorded_input_events().size();
  bool lost = false;
  // Time from `send` until the host has recorded one more event.
  auto timed = [&](auto send) {
    const auto t0 = Clock::now();
    send();
    const auto limit = t0 + 5s;
    while (pair.host->recorded_input_events().size() <= recorded) {
      if (Clock::now() > limit) {
        lost = true;
        break;
      }
      std::this_thread::yield();
    }
    recorded = pair.host->recorded_input_events().size();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  auto invoke = [&](std::string_view name, const std::string& args) {
    std::promise<void> done;
    dispatcher.dispatch(name, args, [&](app::Reply) { done.set_value(); });
    done.get_future().wait();
  };
  const std::string sid_arg = R"({"sessionId":")" + sid.to_string() + R"(",)";

  Sample cmd_move, eng_move, cmd_key, eng_key;
  std::vector<double> rtt_ms;
  int i = 0;
  for (auto _ : state) {
    for (int round = 0; round < 200 && !lost; ++round, ++i) {
      // Interleaved, so that load on the machine falls on both paths alike.
      cmd_move.us.push_back(timed([&] {
        invoke("send_remote_input_batch",
               sid_arg + R"("events":[)" + json::write(move_event(i)) + "]}");
      }));
      eng_move.us.push_back(timed([&] {
        (void)pair.run(pair.viewer->send_remote_input_batch(sid, {move_event(i)}));
      }));
      cmd_key.us.push_back(
          timed([&] { invoke("send_remote_input", sid_arg + R"("event":)" +
                                                       json::write(key_event) + "}"); }));
      eng_key.us.push_back(
          timed([&] { (void)pair.run(pair.viewer->send_remote_input(sid, key_event)); }));
      if (round % 20 == 0) {
        if (auto s = pair.viewer->get_session_snapshot(sid); s && s->rtt_ms > 0) {
          rtt_ms.push_back(s->rtt_ms);
        }
      }
    }
  }
  if (lost) return bench::fail(state, "the host did not record an input event within 5 s");
  state.counters["cmd_move_med_us"] = cmd_move.median();
  state.counters["cmd_move_p95_us"] = cmd_move.p95();
  state.counters["eng_move_med_us"] = eng_move.median();
  state.counters["eng_move_p95_us"] = eng_move.p95();
  state.counters["cmd_key_med_us"] = cmd_key.median();
  state.counters["cmd_key_p95_us"] = cmd_key.p95();
  state.counters["eng_key_med_us"] = eng_key.median();
  state.counters["eng_key_p95_us"] = eng_key.p95();
  const double layer_limit_us = bench::limit_for(200, 5000);
  bench::at_most(state, "layer_move_us", cmd_move.median() - eng_move.median(), layer_limit_us);
  bench::at_most(state, "layer_key_us", cmd_key.median() - eng_key.median(), layer_limit_us);
  if (!rtt_ms.empty()) {
    const double ping_us = bench::percentile(rtt_ms, 0.5) * 1000.0;
    state.counters["ping_rtt_us"] = ping_us;
    state.counters["cmd_key_over_ping"] = cmd_key.median() / ping_us;
  }
}
BENCHMARK(BM_InputCommandBesideEngineCall)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
