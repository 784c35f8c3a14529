/*
 * Checks the flag parser on literal x86 and ARM texts, and the file reader on a missing path.
 */
#include "hardware/cpu_flags.hpp"

#include <gtest/gtest.h>

namespace quenrith::hardware {
namespace {

TEST(CpuFlagsTest, TakesTheFirstFlagsOrFeaturesLine) {
  struct Case {
    const char* cpuinfo;
    const char* flags;
  };
  // The first case mixes double spaces and a tab and adds a second processor with fewer flags,
  // which must be ignored. A "flags:" inside a model name is no key, because the key ends at the
  // line's first colon.
  const Case cases[] = {
      {"processor\t: 0\nmodel name\t: Xeon\nflags\t\t: fpu  sse2 avx2\tavx512f\n\nprocessor\t: 1\nflags\t\t: fpu\n",
       "fpu sse2 avx2 avx512f"},
      {"processor\t: 0\nBogoMIPS\t: 108.00\nFeatures\t: fp asimd evtstrm asimddp\nCPU part\t: 0xd0b\n",
       "fp asimd evtstrm asimddp"},
      {"processor\t: 0\nflags\t\t:\n", ""},
      {"processor\t: 0\nmodel name\t: something with flags: in its name\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_cpu_flags(c.cpuinfo), c.flags) << c.cpuinfo;
}

TEST(CpuFlagsTest, AMissingFileListsNone) {
  EXPECT_EQ(detect_cpu_flags("/nonexistent/cpuinfo"), "");
}

}  // namespace
}  // namespace quenrith::hardware
