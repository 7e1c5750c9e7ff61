// A short, deterministic run of the fuzz target bodies: seeds plus random mutations of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/fuzz_targets.hpp"

namespace tarnwick::services::fuzz {
namespace {

// A xorshift generator: the same state gives the same sequence. The state must not be zero, since
// zero maps to itself.
std::uint64_t next(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Applies one to four random edits. `at` may equal the size, which is valid for inserting and for
// resize.
std::string mutate(std::string s, const std::vector<std::string>& dictionary, std::uint64_t& st) {
  const int edits = 1 + static_cast<int>(next(st) % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = s.empty() ? 0 : next(st) % (s.size() + 1);
    switch (next(st) % 4) {
      case 0:
        // The position is clamped because erase removes nothing at the very end; a count running
        // past the end is cut short.
        if (!s.empty()) s.erase(std::min(at, s.size() - 1), 1 + next(st) % 3);
        break;
      case 1:
        s.insert(at, 1, static_cast<char>(next(st)));
        break;
      case 2:
        s.insert(at, dictionary[next(st) % dictionary.size()]);
        break;
      default:
        s.resize(at);
    }
  }
  return s;
}

TEST(FuzzSmoke, ShellRequest) {
  const std::vector<std::string> seeds = {"zsh", "auto", "/bin/bash", "/usr/local/bin/fish",
                                          "../bin/zsh", "cmd.exe", "123-456 789", " tarnwick_x "};
  const std::vector<std::string> dictionary = {"/", "..", ".", "/bin", "/usr", "sh", "\xc2\xa0",
                                               "\xff", "%", "-", "auto", "AUTO", " "};
  // A fixed seed makes a failing input come up again on the next run.
  std::uint64_t state = 0x5EED;
  // The seeds run unchanged first, so plain inputs are covered whatever the mutations do.
  for (const auto& s : seeds) shell_request(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  for (int i = 0; i < 20000; ++i) {
    const std::string input = mutate(seeds[next(state) % seeds.size()], dictionary, state);
    shell_request(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
}

}  // namespace
}  // namespace tarnwick::services::fuzz
