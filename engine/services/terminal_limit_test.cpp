// How many terminals one session may hold open on a host (two engines on loopback, real shells).
#include <gmock/gmock.h>

#include "engine/engine.hpp"
#include "engine/services/terminal.hpp"
#include "engine/testing.hpp"

namespace tarnwick::engine {
namespace terminal_limit_test {
namespace {

using protocol::SessionMode;
using namespace std::chrono_literals;

class TerminalLimitTest : public testing::TwoEngineTest {
 protected:
  DaemonResult<OpenedRemoteTerminal> open(const base::Uuid& session) {
    auto r = run(viewer_->open_remote_terminal_with_shell(session, 80, 24, "/bin/sh"), 20s);
    if (!r) return std::unexpected(DaemonError::ipc("test: open did not finish"));
    return std::move(*r);
  }
};

TEST_F(TerminalLimitTest, ASessionOpensAtMostSixteenTerminalsAndTheNextIsRefused) {
  start_pair();
  const auto session = connect_session(SessionMode::Terminal);
  ASSERT_FALSE(session.is_nil());
  std::vector<base::Uuid> open_ones;
  for (std::uint64_t i = 0; i < live::kMaxTerminalsPerSession; ++i) {
    auto t = open(session);
    ASSERT_TRUE(t) << i << ": " << t.error().message();
    open_ones.push_back(t->term_id);
  }
  const std::string refusal = "IPC error: 远端终端启动被拒：单会话并发远端终端数已达上限 (16)";
  auto refused = open(session);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), refusal);
  EXPECT_TRUE(eventually(
      [&] { return host_audited("pty", "denied", "单会话并发远端终端数已达上限 (16)"); }));

  // Another session has its own sixteen; a closed terminal makes room again.
  const auto other = connect_session(SessionMode::Terminal);
  auto theirs = open(other);
  ASSERT_TRUE(theirs) << theirs.error().message();
  auto closed = run(viewer_->close_remote_terminal(session, open_ones.back()));
  ASSERT_TRUE(closed && *closed);
  DaemonResult<OpenedRemoteTerminal> again = std::unexpected(DaemonError::ipc("not tried"));
  EXPECT_TRUE(eventually([&] {
    again = open(session);
    return again.has_value();
  })) << again.error().message();
}

}  // namespace
}  // namespace terminal_limit_test
}  // namespace tarnwick::engine
