/*
 * Checks the console user probe against made-up logind records in temporary directories, the
 * account lookup against the machine's own password database, and the file identity with real
 * opens and capability reads. The identity tests skip themselves unless run as root, since they
 * switch ids and need capabilities to drop. Their user exists only as a struct: enter() works from
 * its numbers and needs no password entry.
 */
#include "services/console_user.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace tarnwick::services {
namespace {

using test_support::TempDir;

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(ConsoleUser, PersonUidsStartAtDebiansFirstUser) {
  constexpr uid_t kMax = std::numeric_limits<uid_t>::max();
  // Both edges are covered from each side: 999 and 1000 at the bottom, kMax - 2 (4294967293) and
  // kMax - 1 at the top.
  const std::pair<uid_t, bool> cases[] = {{0, false},        {501, false},    {999, false},
                                          {1000, true},      {60000, true},   {kMax, false},
                                          {kMax - 1, false}, {kMax - 2, true}};
  for (const auto& [uid, person] : cases) EXPECT_EQ(is_person_uid(uid), person) << uid;
}

TEST(ConsoleUser, LogindProbeReadsSeatZerosActiveGraphicalSession) {
  struct Case {
    const char* name;
    std::string seat;     // empty: no seat0 record
    std::string session;  // written as sessions/5
    std::optional<uid_t> expected;
  };
  // ACTIVE=1 matters only to the scan without a seat record; with one, the seat's ACTIVE picks the
  // session.
  const std::string local_x11 = "UID=1001\nUSER=ann\nACTIVE=1\nREMOTE=0\nTYPE=x11\nSEAT=seat0\n";
  const Case cases[] = {
      {"local x11", "ACTIVE=5\nACTIVE_UID=1001\n", local_x11, 1001},
      {"wayland", "ACTIVE=5\n", "UID=1002\nTYPE=wayland\nREMOTE=0\n", 1002},
      {"greeter is still the owner", "ACTIVE=5\n", "UID=110\nTYPE=x11\nCLASS=greeter\n", 110},
      {"text console", "ACTIVE=5\n", "UID=1001\nTYPE=tty\nREMOTE=0\n", std::nullopt},
      {"remote", "ACTIVE=5\n", "UID=1001\nTYPE=x11\nREMOTE=1\n", std::nullopt},
      {"no active session", "CAN_GRAPHICAL=1\n", local_x11, std::nullopt},
      {"path trick", "ACTIVE=../sessions/5\n", local_x11, std::nullopt},
      {"bad uid", "ACTIVE=5\n", "UID=10x\nTYPE=x11\n", std::nullopt},
      {"no seat: scan active sessions", "", local_x11, 1001},
      {"no seat: inactive", "", "UID=1001\nACTIVE=0\nTYPE=x11\n", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Leaving the seat file out, rather than writing an empty one, is what sends the probe to its
    // directory scan.
    if (!c.seat.empty()) write_file(dir.path() / "seats" / "seat0", c.seat);
    write_file(dir.path() / "sessions" / "5", c.session);
    EXPECT_EQ(probe_logind_console_user(dir.path()), c.expected) << c.name;
  }
  TempDir empty;
  EXPECT_EQ(probe_logind_console_user(empty.path() / "missing"), std::nullopt);
}

TEST(ConsoleUser, AccountLookupAndGroups) {
  const auto root = lookup_account(0);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "root");
  EXPECT_EQ(root->uid, 0U);
  EXPECT_FALSE(root->home_dir.empty());
  EXPECT_EQ(account_groups(*root).front(), root->gid);

  EXPECT_FALSE(lookup_account(3999999999U));

  // The group database is not expected to know this name, so only the primary gid from the struct
  // comes back.
  UserAccount ghost{"tw-no-such-user", "/nonexistent", "", 54321, 54321};
  EXPECT_EQ(account_groups(ghost), std::vector<gid_t>{54321});
}

TEST(ConsoleUser, ConsolePersonAccountNeedsAPersonsUid) {
  EXPECT_FALSE(console_person_account(nullptr));
  EXPECT_FALSE(console_person_account([] { return std::optional<uid_t>(); }));
  // uid 0 (only the login screen) is no person.
  EXPECT_FALSE(console_person_account([] { return std::optional<uid_t>(0); }));
  // A person's uid without a password entry gives nothing to act as.
  EXPECT_FALSE(console_person_account([] { return std::optional<uid_t>(3999999999U); }));
}

TEST(ConsoleUser, FsIdentityAppliesToTheCallingThreadOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  const fs::path closed = dir.path() / "root-only";
  const fs::path open = dir.path() / "open";
  fs::create_directory(closed);
  fs::create_directory(open);
  ::chmod(closed.c_str(), 0700);
  ::chmod(open.c_str(), 0777);
  ::chmod(dir.path().c_str(), 0755);

  // Different uid and gid values let the ownership checks at the end tell the two apart.
  const UserAccount user{"tw-no-such-user", "/nonexistent", "", 54321, 54322};
  // entered tells the main thread that the worker has switched; checked keeps the worker inside
  // the switched identity until the main thread has made its own attempt.
  std::promise<void> entered, checked;
  auto worker = std::async(std::launch::async, [&] {
    auto r = with_fs_identity(user, [&] {
      const int denied = ::open((closed / "a").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      const int denied_errno = errno;
      const int made = ::open((open / "b").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (made >= 0) ::close(made);
      entered.set_value();
      checked.get_future().wait();
      return std::make_pair(denied < 0 ? denied_errno : 0, made >= 0);
    });
    // Restored: root again on this thread.
    const int again = ::open((closed / "c").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (again >= 0) ::close(again);
    return std::make_pair(r, again >= 0);
  });
  entered.get_future().wait();
  // Meanwhile this thread is still root.
  const int mine = ::open((closed / "main").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  EXPECT_GE(mine, 0);
  if (mine >= 0) ::close(mine);
  checked.set_value();

  const auto [result, restored] = worker.get();
  ASSERT_TRUE(result) << result.error().message();
  // The worker kept its effective uid 0, but the kernel judged the open by fsuid 54321, to which a
  // 0700 directory owned by root is closed.
  EXPECT_EQ(result->first, EACCES);
  EXPECT_TRUE(result->second);
  EXPECT_TRUE(restored);
  struct stat st {};
  ASSERT_EQ(::stat((open / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 54321U);
  EXPECT_EQ(st.st_gid, 54322U);
}

// The effective capability set of the calling thread, as the kernel reports it.
std::string thread_caps() {
  // thread-self names the reading thread; /proc/self would show the main thread's set.
  std::ifstream in("/proc/thread-self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Drops the 7 characters of the label, leaving a tab and hex digits.
    if (line.starts_with("CapEff:")) return line.substr(7);
  }
  return "?";
}

TEST(ConsoleUser, FsIdentityHoldsNoCapabilityWhileItLasts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string before = thread_caps();
  // A character besides 0, tab and space is a nonzero hex digit, so npos means an empty set.
  // Starting from an empty set would prove nothing, hence the stop here.
  ASSERT_NE(before.find_first_not_of("0\t "), std::string::npos) << "no capabilities to drop";
  const UserAccount user{"tw-no-such-user", "/nonexistent", "", 54321, 54322};
  auto inside = with_fs_identity(user, [] { return thread_caps(); });
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(inside->find_first_not_of("0\t "), std::string::npos) << *inside;
  // Compares the whole set, including the file capabilities that the kernel clears and raises by
  // itself as fsuid leaves and returns to 0.
  EXPECT_EQ(thread_caps(), before);
}

}  // namespace
}  // namespace tarnwick::services
