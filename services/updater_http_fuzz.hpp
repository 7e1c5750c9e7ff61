#pragma once
// Body of the response fuzz target (head parser, then the body reader in whatever framing the
// head chose), shared by updater_http_fuzz.cpp and the smoke run in the tests; the bytes arrive
// from memory in small pieces.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "services/updater_http.hpp"

namespace tarnwick::services::fuzz {

class MemoryStream final : public updater::ByteStream {
 public:
  MemoryStream(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  base::Task<updater::UpdaterResult<std::size_t>> read_some(std::span<char> out) override {
    const std::size_t n = std::min({out.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, out.data());
    pos_ += n;
    co_return n;
  }
  base::Task<updater::UpdaterResult<void>> write_all(std::string_view) override {
    co_return updater::UpdaterResult<void>{};
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t piece_;
};

struct ParsedResponse {
  updater::ParsedHead head;
  std::string body;
};

// Reads one response from `bytes` with a body cap of `max`.
inline updater::UpdaterResult<ParsedResponse> read_http_response(std::string bytes,
                                                                 std::uint64_t max,
                                                                 std::size_t piece = 7) {
  auto run = [](std::string data, std::uint64_t cap,
                std::size_t size) -> base::Task<updater::UpdaterResult<ParsedResponse>> {
    updater::HttpReader reader(std::make_unique<MemoryStream>(std::move(data), size));
    const auto limit = std::chrono::seconds(5);
    auto head = co_await updater::read_response_head(reader, limit, nullptr);
    if (!head) co_return std::unexpected(head.error());
    ParsedResponse out;
    out.head = std::move(*head);
    updater::BodySink sink = [&out](std::span<const char> piece) -> updater::UpdaterResult<void> {
      out.body.append(piece.data(), piece.size());
      return {};
    };
    auto n = co_await updater::stream_body(reader, out.head.headers, cap, limit, nullptr,
                                           std::move(sink));
    if (!n) co_return std::unexpected(n.error());
    if (*n != out.body.size()) std::abort();
    co_return out;
  };
  return base::block_on(run(std::move(bytes), max, piece), 1);
}

inline int http_response(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto r = read_http_response(bytes, 4096, 1 + size % 13);
  if (r && r->body.size() > 4096) std::abort();
  return 0;
}

}  // namespace tarnwick::services::fuzz
