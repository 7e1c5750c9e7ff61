// A short, deterministic run of the fuzz target bodies: seeds plus random mutations of them.
// Under the sanitizer build this is the engine library's memory- and UB-safety check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fuzz_targets.hpp"
#include "tests/support/fuzz_mutations.hpp"

namespace tarnwick::engine::fuzz {
namespace {

void run(std::string_view corpus, test_support::FuzzTarget target,
         const std::vector<std::string>& seeds, const std::vector<std::string>& dictionary,
         int rounds) {
  test_support::keep_seeds(corpus, seeds);
  test_support::run_text_fuzz(target, seeds, dictionary, rounds);
}

TEST(FuzzSmoke, ClientLabel) {
  run("engine/session/label_fuzz", client_label,
      {"Alice's laptop", "  padded  ", std::string(80, 'a'), "\xe4\xb8\xad\xe6\x96\x87 label",
       "\xe3\x80\x80wide\xe3\x80\x80"},
      {"\t", "\n", "\x7f", "\xc2\x85", "\xc2\x9f", "\xc2\xa0", "\xe2\x80\xa8", "\xff", "\xc0\x80",
       "\xed\xa0\x80", std::string(70, 'x'), " "},
      20000);
}

TEST(FuzzSmoke, RemotePaths) {
  run("engine/services/file_paths_fuzz", remote_paths,
      {"/home/u/a.txt", "C:\\Users\\x\\", "~/Desktop/", "/", "a:b", "  /srv/dir/ ", "..",
       "\\\\server\\share"},
      {"/", "\\", ":", "..", ".", std::string(1, '\0'), "~", "C:", " ", "\xe3\x80\x80", "\xff"},
      20000);
}

TEST(FuzzSmoke, LockRecord) {
  run("engine/lock_record_fuzz", lock_record,
      {"tarnwickd\n4242\n", "tarnwick-cli\n1\n", "tarnwick-app\n2147483647\n",
       "\xe4\xb8\xad\n77\n"},
      {"\n", "\r", "\x1b[2J", "\x7f", "-1", "0", "99999999999", " ", "\xc2\x9f", "\xff",
       std::string(200, 'p'), std::string(1, '\0')},
      20000);
}

}  // namespace
}  // namespace tarnwick::engine::fuzz
