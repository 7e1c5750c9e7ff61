// A short, deterministic run of the fuzz target bodies: seeds plus random mutations of them.
// Under the sanitizer build this is the engine library's memory- and UB-safety check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fuzz_targets.hpp"

namespace tarnwick::engine::fuzz {
namespace {

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::string mutate(std::string s, const std::vector<std::string>& dictionary) {
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = s.empty() ? 0 : next() % (s.size() + 1);
      switch (next() % 4) {
        case 0:
          if (!s.empty()) s.erase(std::min(at, s.size() - 1), 1 + next() % 3);
          break;
        case 1:
          s.insert(at, 1, static_cast<char>(next()));
          break;
        case 2:
          if (!s.empty()) s[std::min(at, s.size() - 1)] = static_cast<char>(next());
          break;
        default:
          s.insert(at, dictionary[next() % dictionary.size()]);
      }
    }
    return s;
  }

 private:
  std::uint64_t state_;
};

void run(int (*target)(const std::uint8_t*, std::size_t), const std::vector<std::string>& seeds,
         const std::vector<std::string>& dictionary, int rounds) {
  Mutator m(0x5EED);
  for (const auto& s : seeds) target(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  for (int i = 0; i < rounds; ++i) {
    std::string input = m.mutate(seeds[m.next() % seeds.size()], dictionary);
    target(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
}

TEST(FuzzSmoke, ClientLabel) {
  run(client_label,
      {"Alice's laptop", "  padded  ", std::string(80, 'a'), "\xe4\xb8\xad\xe6\x96\x87 label",
       "\xe3\x80\x80wide\xe3\x80\x80"},
      {"\t", "\n", "\x7f", "\xc2\x85", "\xc2\x9f", "\xc2\xa0", "\xe2\x80\xa8", "\xff", "\xc0\x80",
       "\xed\xa0\x80", std::string(70, 'x'), " "},
      20000);
}

}  // namespace
}  // namespace tarnwick::engine::fuzz
