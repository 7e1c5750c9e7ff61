#pragma once
// Short, deterministic runs of fuzz target bodies for the smoke tests beside each fuzz target:
// the seeds, then random mutations of them. Under the sanitizer build these are the parsers'
// memory- and UB-safety checks. Header only: the smoke tests need nothing else linked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::test_support {

using FuzzTarget = int (*)(const std::uint8_t*, std::size_t);
using FuzzInput = std::vector<std::uint8_t>;

// The seed corpus of a fuzz target ("media/jpeg_fuzz") is made of the seeds its smoke test starts
// from: run the smoke tests with TW_FUZZ_SEEDS_OUT set to the source tree and each writes them to
// <tree>/media/fuzz_seeds/jpeg_fuzz/, one file per seed named by its content.
template <class Seed>
void keep_seeds(std::string_view target, const std::vector<Seed>& seeds) {
  const char* tree = std::getenv("TW_FUZZ_SEEDS_OUT");
  if (tree == nullptr || *tree == '\0') return;
  const auto slash = target.rfind('/');
  const std::filesystem::path dir = std::filesystem::path(tree) /
                                    std::string(target.substr(0, slash)) / "fuzz_seeds" /
                                    std::string(target.substr(slash + 1));
  std::filesystem::create_directories(dir);
  for (const auto& seed : seeds) {
    const std::string bytes(seed.begin(), seed.end());
    char name[24];
    std::snprintf(name, sizeof name, "seed-%016zx", std::hash<std::string>{}(bytes));
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
  }
}

// Text-shaped edits: erase, insert, overwrite, splice a dictionary word, cut short.
class TextMutator {
 public:
  explicit TextMutator(std::uint64_t seed) : state_(seed) {}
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
      switch (next() % 5) {
        case 0:
          if (!s.empty()) s.erase(std::min(at, s.size() - 1), 1 + next() % 3);
          break;
        case 1:
          s.insert(at, 1, static_cast<char>(next()));
          break;
        case 2:
          if (!s.empty()) s[std::min(at, s.size() - 1)] = static_cast<char>(next());
          break;
        case 3:
          s.insert(at, dictionary[next() % dictionary.size()]);
          break;
        default:
          s.resize(at);
      }
    }
    return s;
  }

 private:
  std::uint64_t state_;
};

inline void run_text_fuzz(FuzzTarget target, const std::vector<std::string>& seeds,
                          const std::vector<std::string>& dictionary, int rounds) {
  TextMutator m(0x5EED);
  for (const auto& s : seeds) target(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  for (int i = 0; i < rounds; ++i) {
    std::string input = m.mutate(seeds[m.next() % seeds.size()], dictionary);
    target(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
}

// The same, keeping the seeds as the corpus of the fuzz target `corpus` names (keep_seeds).
inline void run_text_fuzz(std::string_view corpus, FuzzTarget target,
                          const std::vector<std::string>& seeds,
                          const std::vector<std::string>& dictionary, int rounds) {
  keep_seeds(corpus, seeds);
  run_text_fuzz(target, seeds, dictionary, rounds);
}

// Binary edits: flip a bit, overwrite a byte, cut short, insert a byte.
inline FuzzInput mutate_bytes(FuzzInput in, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 6);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 4) {
      case 0:
        if (!in.empty()) in[rng() % in.size()] ^= static_cast<std::uint8_t>(1U << (rng() % 8));
        break;
      case 1:
        if (!in.empty()) in[rng() % in.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 2:
        if (!in.empty()) in.resize(rng() % in.size());
        break;
      default:
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(in.empty() ? 0 : rng() % in.size()),
                  static_cast<std::uint8_t>(rng()));
    }
  }
  return in;
}

// The seeds, `rounds` mutations of them, then `noise_rounds` random inputs of up to 600 bytes.
inline void run_byte_fuzz(FuzzTarget target, const std::vector<FuzzInput>& seeds, int rounds,
                          std::uint32_t rng_seed, int noise_rounds = 0) {
  std::mt19937 rng(rng_seed);
  for (const auto& s : seeds) target(s.data(), s.size());
  for (int i = 0; i < rounds; ++i) {
    const FuzzInput in = mutate_bytes(seeds[rng() % seeds.size()], rng);
    target(in.data(), in.size());
  }
  for (int i = 0; i < noise_rounds; ++i) {
    FuzzInput noise(rng() % 600);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    target(noise.data(), noise.size());
  }
}

inline void run_byte_fuzz(std::string_view corpus, FuzzTarget target,
                          const std::vector<FuzzInput>& seeds, int rounds, std::uint32_t rng_seed,
                          int noise_rounds = 0) {
  keep_seeds(corpus, seeds);
  run_byte_fuzz(target, seeds, rounds, rng_seed, noise_rounds);
}

}  // namespace tarnwick::test_support
