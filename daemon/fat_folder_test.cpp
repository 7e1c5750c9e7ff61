// tarnwickd on a data folder of a file system without modes of its own: a FAT image mounted the
// way a desktop mounts a stick for its user (uid=, umask=), in a mount namespace of the test's
// own. The folder's mode is the mount's and chmod is refused, so the first start must give the
// answer every later start gives.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Process;
using test_support::ProcessOptions;

// An empty 1.44 MB FAT12 file system: the boot sector's layout block and two empty tables.
void write_fat_image(const fs::path& file) {
  std::string image(2880 * 512, '\0');
  const std::array<std::uint8_t, 62> boot = {
      0xEB, 0x3C, 0x90, 'T',  'W',  'T',  'E',  'S',  'T',  ' ', ' ',  // jump, maker
      0x00, 0x02, 0x01, 0x01, 0x00, 0x02, 0xE0, 0x00,        // 512 B sectors, 224 root entries
      0x40, 0x0B, 0xF0, 0x09, 0x00, 0x12, 0x00, 0x02, 0x00,  // 2880 sectors, 9 per table
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // hidden, large count
      0x00, 0x00, 0x29, 0x12, 0x34, 0x56, 0x78,              // drive, signature, serial
      'N',  'O',  ' ',  'N',  'A',  'M',  'E',  ' ',  ' ',  ' ', ' ',  // label
      'F',  'A',  'T',  '1',  '2',  ' ',  ' ',  ' '};
  std::copy(boot.begin(), boot.end(), image.begin());
  image[510] = static_cast<char>(0x55);
  image[511] = static_cast<char>(0xAA);
  for (const std::size_t table : {512u, 10u * 512u}) {
    image[table] = static_cast<char>(0xF0);
    image[table + 1] = static_cast<char>(0xFF);
    image[table + 2] = static_cast<char>(0xFF);
  }
  std::ofstream(file, std::ios::binary) << image;
}

class FatDataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system image";
    write_fat_image(tmp_.path() / "fat.img");
    fs::create_directory(tmp_.path() / "mnt");
    ProcessOptions probe;
    probe.args = {"-m",
                  "/bin/sh",
                  "-c",
                  "mount -o loop,uid=0,umask=077 \"$0\" \"$1\"",
                  (tmp_.path() / "fat.img").string(),
                  (tmp_.path() / "mnt").string()};
    const auto mounted = test_support::run_process("/usr/bin/unshare", probe, 30s);
    if (mounted.status != 0) GTEST_SKIP() << "no FAT image can be mounted here: " << mounted.err;
  }

  // tarnwickd on <mount>/data, the image mounted with `options` in a namespace of its own.
  std::unique_ptr<Process> start(const std::string& options) {
    ProcessOptions o;
    o.args = {"-m",
              "/bin/sh",
              "-c",
              "mount -o \"loop,$0\" \"$1\" \"$2\" && exec \"$3\" --data-dir \"$2/data\" "
              "--ipc-path \"$4\" --listen-port 0 --hub-mode direct --headless-host",
              options,
              (tmp_.path() / "fat.img").string(),
              (tmp_.path() / "mnt").string(),
              TW_TARNWICKD,
              (tmp_.path() / "run" / "d.sock").string()};
    o.env = {{"HOME", (tmp_.path() / "home").string()}, {"SPDLOG_LEVEL", std::nullopt}};
    return std::make_unique<Process>("/usr/bin/unshare", o);
  }

  test_support::TempDir tmp_{"tw-fat"};
};

TEST_F(FatDataFolder, APrivateMountIsAcceptedAtTheFirstStart) {
  // Twice: the first start makes the folder (its mode cannot be set), the second finds it.
  for (int run = 0; run < 2; ++run) {
    auto daemon = start("uid=0,umask=077");
    ASSERT_TRUE(daemon->wait_for_out("tarnwickd live host started", 60s))
        << "start " << run << ":\n"
        << daemon->out() << daemon->err();
    ASSERT_TRUE(daemon->wait_until_catching(SIGTERM, 10s));
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(30s), std::optional<int>(0)) << daemon->err();
  }
}

TEST_F(FatDataFolder, AnOpenMountIsRefusedTheSameWayEveryTimeWithWhatMendsIt) {
  const std::string folder = (tmp_.path() / "mnt" / "data").string();
  const std::string refusal = "Error: data folder " + folder +
                              " can be written by every user (mode 0777, owner root (uid 0)); its "
                              "file system (FAT) keeps no modes of its own: mount it with "
                              "uid=0,umask=077, or use a folder on another file system\n";
  // The first start makes the folder before it judges it; the second finds it there.
  for (int run = 0; run < 2; ++run) {
    auto daemon = start("uid=0,umask=000");
    const auto status = daemon->wait(60s);
    EXPECT_EQ(status, std::optional<int>(78)) << daemon->err();
    EXPECT_EQ(daemon->err(), refusal) << "start " << run;
  }
}

}  // namespace
}  // namespace tarnwick::daemon
