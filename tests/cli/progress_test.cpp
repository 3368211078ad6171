// The progress line's text: what it shows and how it fits the terminal.
#include "cli/progress.h"

#include <gtest/gtest.h>

namespace kelprix::cli {
namespace {

TEST(Progress, BytesAndDurationsAsPeopleReadThem) {
  const struct {
    int64_t bytes;
    const char* text;
  } sizes[] = {{0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},
               {10189, "10 KB"},    {1048063, "1023 KB"},   {1048064, "1.0 MB"},
               {3250585, "3.1 MB"}, {5368709120, "5.0 GB"}, {int64_t(1) << 50, "1024 TB"}};
  for (const auto& s : sizes) EXPECT_EQ(HumanBytes(s.bytes), s.text) << s.bytes;
  const struct {
    double seconds;
    const char* text;
  } times[] = {{0, "0:00"}, {4.4, "0:04"}, {59.6, "1:00"}, {754, "12:34"}, {3723, "1:02:03"}, {-3, "0:00"}};
  for (const auto& t : times) EXPECT_EQ(Duration(t.seconds), t.text) << t.seconds;
}

TEST(Progress, LineShowsFilesBytesSavingsAndTimeLeft) {
  TProgressFigures f;
  f.files = 40;
  EXPECT_EQ(ProgressText(f, 0), "0/40 files  0 B -> 0 B  --:-- left");
  f.filesDone = 12;
  f.bytesIn = 3250585;
  f.bytesOut = 650117;
  f.secondsLeft = 5.2;
  EXPECT_EQ(ProgressText(f, 0), "12/40 files  3.1 MB -> 635 KB  80% saved  0:05 left");
  // Cut to one less than the terminal's width: a full line would wrap.
  EXPECT_EQ(ProgressText(f, 20), "12/40 files  3.1 MB");
  EXPECT_EQ(ProgressText(f, 200), ProgressText(f, 0));
  // More out than in.
  f.bytesOut = 4000000;
  EXPECT_NE(ProgressText(f, 0).find("-23% saved"), std::string::npos);
}

}  // namespace
}  // namespace kelprix::cli
