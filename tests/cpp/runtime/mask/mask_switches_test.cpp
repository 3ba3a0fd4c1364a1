// The value forms of the mask switches and the two line writers. Each case
// reads a variable of its own: settings are read once per process.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/mask/switches.hpp"
#include "support/scoped_env.hpp"

namespace quarvel::runtime::mask {
namespace {

using test_support::ScopedEnv;

// Sets environment variables to chosen values and checks what the readers return and where the
// writers send their lines. ValueForms feeds each value to both the flag reader and the mode
// reader, so a word meant for one is also seen to leave the other at its default. LineWriters
// points the file variables at paths in a temporary directory, captures standard error around the
// calls and compares both outputs exactly.
TEST(MaskSwitches, ValueForms) {
  // Matching ignores case and surrounding blanks but needs the whole word: " TARGET\t" gives
  // Target while "targets" stays at Depth, and "2" is not truthy.
  const struct {
    const char* value;
    bool truthy;
    MaskQueueMode mode;
  } cases[] = {
      {" YES ", true, MaskQueueMode::Depth}, {"On", true, MaskQueueMode::Depth},
      {"1", true, MaskQueueMode::Depth},     {"TRUE", true, MaskQueueMode::Depth},
      {"y", false, MaskQueueMode::Depth},    {"enabled", false, MaskQueueMode::Depth},
      {"2", false, MaskQueueMode::Depth},    {"", false, MaskQueueMode::Depth},
      {"\xff", false, MaskQueueMode::Depth}, {" TARGET\t", false, MaskQueueMode::Target},
      {"targets", false, MaskQueueMode::Depth},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "QUARVEL_TEST_MASK_SWITCH_FORM_" + std::to_string(i++);
    ScopedEnv env(name.c_str(), c.value);
    EXPECT_EQ(read_truthy_flag(name), c.truthy) << c.value;
    EXPECT_EQ(read_queue_mode(name + "_MODE"), MaskQueueMode::Depth);  // unset
    ScopedEnv mode_env((name + "_Q").c_str(), c.value);
    EXPECT_EQ(read_queue_mode(name + "_Q"), c.mode) << c.value;
  }
  EXPECT_FALSE(read_truthy_flag("QUARVEL_TEST_MASK_SWITCH_UNSET"));
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(MaskSwitches, LineWriters) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "quarvel_mask_switches_test";
  // A directory left by an interrupted run could still hold lines.txt, and its old lines would
  // break the exact comparisons below.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "lines.txt";
  {
    ScopedEnv env("QUARVEL_DEBUG_MASK_QUEUE_FILE", file.string());
    ::testing::internal::CaptureStderr();
    write_mask_debug_line("[quarvel/debug][mask_queue] one", "QUARVEL_DEBUG_MASK_QUEUE_FILE");
    write_mask_debug_line("[quarvel/debug][mask_queue] two", "QUARVEL_DEBUG_MASK_QUEUE_FILE");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[quarvel/debug][mask_queue] one\n[quarvel/debug][mask_queue] two\n");
    // The second write must add to the file, not replace its first line.
    EXPECT_EQ(file_text(file), "[quarvel/debug][mask_queue] one\n[quarvel/debug][mask_queue] two\n");
  }
  {
    ScopedEnv env("QUARVEL_PROFILE_MASK_INNER_FILE", dir.string());  // a directory: standard error only
    ::testing::internal::CaptureStderr();
    write_mask_debug_line("x", "QUARVEL_PROFILE_MASK_INNER_FILE");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "x\n");
  }
  const std::filesystem::path fast = dir / "fast.txt";
  ::testing::internal::CaptureStderr();
  {
    // Clearing the variable explicitly keeps a value from the surrounding environment out of this
    // case; without a file the line is dropped, with no fallback to standard error.
    ScopedEnv unset("QUARVEL_PROFILE_MASK_FAST_CONVERSION_FILE", std::nullopt);
    write_fast_conversion_line("lost");
  }
  {
    ScopedEnv env("QUARVEL_PROFILE_MASK_FAST_CONVERSION_FILE", fast.string());
    write_fast_conversion_line("kept");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(file_text(fast), "kept\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarvel::runtime::mask
