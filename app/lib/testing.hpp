#pragma once
// Test fixture of the command layer: the engine fixture's temporary home and thread pool, the
// set-up hook run with a recording handle and a recording command runner, and commands invoked
// through a real dispatcher.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/lib/commands.hpp"
#include "app/lib/dispatcher.hpp"
#include "app/lib/lifecycle.hpp"
#include "engine/testing.hpp"

namespace tarnwick::app::testing {

// The opener the fixture's setup names (scripted through RecordingRunner; nothing runs it).
inline constexpr std::string_view kOpener = "/test/bin/opener";

// Records every program run and answers from a script: per program path, the outputs in order
// (the last one repeats); a program with no script exits 0 silently.
class RecordingRunner final : public base::CommandRunner {
 public:
  struct Run {
    std::string program;
    std::vector<std::string> args;
  };
  void script(const std::filesystem::path& program, base::CommandOutput output) {
    std::lock_guard lock(mutex_);
    scripts_[program.string()].push_back(std::move(output));
  }
  void fail_to_start(const std::filesystem::path& program) {
    std::lock_guard lock(mutex_);
    unstartable_.push_back(program.string());
  }
  base::Result<base::CommandOutput, base::CommandError> run(
      const base::CommandSpec& spec) override {
    std::lock_guard lock(mutex_);
    runs_.push_back({spec.program.string(), spec.args});
    for (const auto& p : unstartable_) {
      if (p == spec.program.string()) {
        return std::unexpected(base::CommandError(
            base::CommandError::Kind::spawn,
            std::make_error_code(std::errc::no_such_file_or_directory), spec.program.string()));
      }
    }
    auto it = scripts_.find(spec.program.string());
    if (it == scripts_.end() || it->second.empty()) return base::CommandOutput{};
    base::CommandOutput out = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return out;
  }
  std::vector<Run> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<base::CommandOutput>> scripts_;
  std::vector<std::string> unstartable_;
  std::vector<Run> runs_;
};

// The value of a successful reply (a failed expectation otherwise).
template <class T>
T read_reply(const Reply& r) {
  EXPECT_EQ(r.kind, Reply::Kind::json) << r.body;
  auto v = protocol::json::read<T>(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : T{};
}

class AppTest : public engine::testing::EngineTest {
 protected:
  void TearDown() override {
    dispatcher_.reset();
    EngineTest::TearDown();
  }

  // Environment values the set-up hook sees (nothing else is visible to it).
  EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
      auto it = values.find(std::string(name));
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
  }

  AppSetupInput setup_input(std::vector<std::string> args, bool headless = true) {
    AppSetupInput in;
    in.engine_config = config(true);
    in.engine_env = env();
    in.args = std::move(args);
    in.environment = headless ? env_of({{"TARNWICK_HEADLESS_TEST_MODE", "1"}}) : env_of({});
    in.tools.runner = runner_;
    in.tools.opener = std::string(kOpener);
    in.updater_hooks.start_background_check = [this](const auto&, const auto&) {
      ++update_checks_;
    };
    return in;
  }

  // Runs the set-up hook on a direct-only data folder; the state, or nullptr after a failure.
  std::shared_ptr<AppState> setup(AppSetupInput in) {
    prepare_direct_only(in.engine_config.data_dir);
    auto r = run_setup_hook(handle_, pool_.get_executor(), std::move(in));
    if (!r) {
      setup_error_ = r.error();
      return nullptr;
    }
    state_ = *r;
    engines_.push_back(state_->engine);
    dispatcher_.emplace(pool_.get_executor(), CommandContext{state_, handle_});
    register_commands(*dispatcher_);
    return state_;
  }
  std::shared_ptr<AppState> setup(std::vector<std::string> args = {}, bool headless = true) {
    return setup(setup_input(std::move(args), headless));
  }

  Reply invoke(std::string_view name, std::string_view args_json = "{}") {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    dispatcher_->dispatch(name, args_json,
                          [promise](Reply r) { promise->set_value(std::move(r)); });
    return future.get();
  }
  template <class P>
  static bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  // The reply's error text (empty when it succeeded).
  static std::string error_text(const Reply& r) {
    if (r.kind != Reply::Kind::error) return {};
    auto text = protocol::json::read<std::string>(r.body);
    return text ? *text : r.body;
  }

  std::shared_ptr<RecordingAppHandle> handle_ = std::make_shared<RecordingAppHandle>();
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::shared_ptr<AppState> state_;
  std::optional<Dispatcher> dispatcher_;
  std::string setup_error_;
  std::atomic<int> update_checks_{0};
};

}  // namespace tarnwick::app::testing
