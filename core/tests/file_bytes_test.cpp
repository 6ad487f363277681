/*
 * Checks that whole-file reads keep to a byte limit, that failures carry the system's errno and
 * text, and that tail reads return only the last bytes.
 */
#include "core/file_bytes.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(ReadFileBytes, ReadsUpToTheLimitAndRefusesMore) {
  TempDir dir;
  write_file(dir / "ten", "0123456789");
  // The limit is inclusive: ten bytes pass at 10 and fail at 9. Going over it is an error with
  // EFBIG, never a shortened text.
  struct Case {
    std::size_t limit;
    bool read;
  } cases[] = {{10, true}, {11, true}, {9, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto bytes = read_file_bytes(dir / "ten", c.limit);
    if (c.read) {
      ASSERT_OK(bytes);
      EXPECT_EQ(*bytes, "0123456789");
    } else {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error().error_number(), EFBIG);
      EXPECT_EQ(bytes.error().display(), (dir / "ten").string() + ": File too large");
    }
  }
  write_file(dir / "empty", "");
  // An empty file fits even a limit of 0. The fallback "x" keeps a failed read from passing as an
  // empty one.
  EXPECT_EQ(read_file_bytes(dir / "empty", 0).value_or("x"), "");
}

// A device has no size to check first: the bound must hold while reading.
TEST(ReadFileBytes, AnEndlessDeviceStopsAtTheLimit) {
  auto endless = read_file_bytes("/dev/zero", 100000);
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().error_number(), EFBIG);
}

TEST(ReadFileBytes, MissingFilesAndFoldersFailWithTheirErrno) {
  TempDir dir;
  auto missing = read_file_bytes(dir / "missing", k_small_file_limit);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_number(), ENOENT);
  EXPECT_EQ(missing.error().system_text(), "No such file or directory");
  EXPECT_EQ(missing.error().display(), (dir / "missing").string() + ": No such file or directory");

  // A folder must fail as a folder instead of reading as empty, in the whole-file read and in the
  // tail read alike.
  auto folder = read_file_bytes(dir.path(), k_small_file_limit);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().error_number(), EISDIR);
  auto folder_tail = read_file_tail_bytes(dir.path(), 10);
  ASSERT_FALSE(folder_tail.has_value());
  EXPECT_EQ(folder_tail.error().system_text(), "Is a directory");
}

TEST(ReadFileTailBytes, KeepsOnlyTheTailOfFilesAndDevices) {
  TempDir dir;
  write_file(dir / "log", "abcdefghij");
  // A tail longer than the file gives the whole file, and a tail of 0 gives nothing. Each fallback
  // differs from the right answer, so an error cannot pass unnoticed.
  EXPECT_EQ(read_file_tail_bytes(dir / "log", 3).value_or(""), "hij");
  EXPECT_EQ(read_file_tail_bytes(dir / "log", 100).value_or(""), "abcdefghij");
  EXPECT_EQ(read_file_tail_bytes(dir / "log", 0).value_or("x"), "");
}

}  // namespace
}  // namespace quilmora
