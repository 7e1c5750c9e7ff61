#pragma once
// Short, deterministic runs of fuzz target bodies for the smoke tests beside each fuzz target:
// the seeds, then random mutations of them. Under the sanitizer build these are the parsers'
// memory- and UB-safety checks. Header only: the smoke tests need nothing else linked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tarnwick::test_support {

using FuzzTarget = int (*)(const std::uint8_t*, std::size_t);
using FuzzInput = std::vector<std::uint8_t>;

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

}  // namespace tarnwick::test_support
