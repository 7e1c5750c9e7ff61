// A short, deterministic run of the storage fuzz target body: valid rows plus random mutations of
// them. Under the sanitizer build this is the row readers' memory-safety check.
#include <gtest/gtest.h>

#include <random>
#include <string_view>

#include "storage/fuzz_targets.hpp"
#include "tests/support/fuzz_mutations.hpp"

namespace tarnwick::storage::fuzz {
namespace {

using Input = std::vector<std::uint8_t>;

// A row as the target takes it: the table, then per column a kind byte and its value.
struct RowBuilder {
  Input bytes;
  explicit RowBuilder(std::uint8_t table) : bytes{table} {}
  // Kind byte 3, a one-byte length, then the characters. The length is cut to eight bits, so seed
  // texts must stay below 256 bytes: 300 characters would be announced as 44.
  RowBuilder& text(std::string_view s) {
    bytes.push_back(3);
    bytes.push_back(static_cast<std::uint8_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  // Kind byte 1, then the eight bytes of the value in the machine's own byte order.
  RowBuilder& integer(std::int64_t v) {
    bytes.push_back(1);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    bytes.insert(bytes.end(), p, p + 8);
    return *this;
  }
  // Kind byte 0 stands alone, with no value bytes after it.
  RowBuilder& null() {
    bytes.push_back(0);
    return *this;
  }
};

// Runs in two phases. First each seed must insert and read back as a record, which shows that the
// mutations start from rows the readers accept. Then the tables are cleared and mutated copies go
// through rows_read, where no result is checked: that phase passes if nothing crashes or trips a
// sanitizer.
TEST(FuzzSmoke, StorageRowReaders) {
  const std::string_view when = "2025-03-01T10:00:00Z";
  const Input device = RowBuilder(0)
                           .text("00000000-0000-4000-8000-000000000001")
                           .text("name")
                           .null()
                           .text("linux")
                           .text("g")
                           .integer(1)
                           .null()
                           .null()
                           .null()
                           .null()
                           .text("direct_url")
                           .null()
                           .null()
                           .text(when)
                           .null()
                           .bytes;
  // Columns are positional, so their order matters. The JSON array holds two modes, which the
  // allowed_modes size check below relies on.
  const Input peer = RowBuilder(1)
                         .text("ab")
                         .null()
                         .text("l")
                         .text("f")
                         .text(R"(["control","view"])")
                         .text(when)
                         .integer(0)
                         .null()
                         .bytes;
  const Input node = RowBuilder(2)
                         .text("00000000-0000-4000-8000-000000000002")
                         .text("n")
                         .text("1.2.3.4:5")
                         .text("1.2.3.4:6")
                         .text("k")
                         .null()
                         .integer(0)
                         .null()
                         .integer(1)
                         .null()
                         .text(when)
                         .text("built_in")
                         .null()
                         .null()
                         .bytes;
  const Input audit = RowBuilder(3).integer(1).text(when).text("login").null().null().text("ok")
                          .text("m").bytes;
  // The settings key is always the application settings one: only value and time are given.
  const Input settings = RowBuilder(4).text(R"({"hub_mode":"built_in"})").text(when).bytes;
  const std::vector<Input> seeds = {device, peer, node, audit, settings};
  test_support::keep_seeds("storage/db_fuzz", seeds);

  // The seeds are good rows: each table reads its record back.
  RowFixture& f = row_fixture();
  // Byte 0 is the table number; the int conversion makes a failure print it as a number instead of
  // a character.
  for (const auto& s : seeds) ASSERT_TRUE(insert_fuzz_row(s.data(), s.size())) << int{s[0]};
  auto devices = f.db->list_devices();
  ASSERT_TRUE(devices && devices->size() == 1);
  EXPECT_EQ(devices->front().name, "name");
  auto peers = f.db->list_trusted_peers();
  ASSERT_TRUE(peers && peers->size() == 1);
  EXPECT_EQ(peers->front().allowed_modes.size(), 2u);
  auto nodes = f.db->list_relay_nodes();
  ASSERT_TRUE(nodes && nodes->size() == 1);
  EXPECT_EQ(nodes->front().hub_kind, protocol::HubKind::BuiltIn);
  auto audit_rows = f.db->list_audit_logs(10);
  ASSERT_TRUE(audit_rows && audit_rows->size() == 1);
  EXPECT_TRUE(f.db->load_app_settings());
  // Removes the seed rows so that they are not left over for the mutation phase.
  for (std::uint8_t t = 0; t < kRowTables.size(); ++t) clear_fuzz_rows(t);

  // The constant seed gives the same mutations on each run, so a failing input can be reproduced.
  std::mt19937 rng(99);
  for (const auto& s : seeds) rows_read(s.data(), s.size());
  for (int i = 0; i < 4000; ++i) {
    Input in = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // Picks a position from 1 to size - 1, so the table number at byte 0 survives all edits. For
      // ten bytes, rng() % 9 gives 0 to 8 and the position is 1 to 9. The input must hold at least
      // two bytes, or the modulo would divide by zero.
      const std::size_t at = 1 + rng() % (in.size() - 1);
      switch (rng() % 3) {
        case 0:
          in[at] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          // Inserting shifts all later bytes by one, so kind and length bytes after it no longer
          // sit where the row layout expects them.
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
          break;
        default:
          // Cuts the row off at the position but keeps two bytes, which the position formula needs
          // if another edit follows: a position of 1 leaves 2 bytes.
          in.resize(std::max<std::size_t>(2, at));
      }
    }
    rows_read(in.data(), in.size());
  }
}

}  // namespace
}  // namespace tarnwick::storage::fuzz
