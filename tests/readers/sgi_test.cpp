// The SGI reader on small hand-made files and on files written by Pillow and
// ImageMagick. Each fixture is a 512-byte header (fields named in SgiFile)
// and the channel rows, stored one channel after another or run-length
// encoded with their offset and length tables.
#include "readers/sgi.h"

#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "readers/composed.h"
#include "readers/real_writers.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

using TBytes = std::vector<uint8_t>;

void Put16(TBytes& b, size_t at, unsigned v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

void Append32(TBytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

struct SgiFile {
  uint8_t storage = 0, bytesPerChannel = 1;
  uint16_t magic = 474, dimension = 3, width = 1, height = 1, channels = 3;
  // Samples of channel c, file row n (bottom row first) at [c * height + n],
  // as stored (big-endian 16-bit samples).
  std::vector<TBytes> rows{};

  TBytes Header() const {
    TBytes b(512, 0);
    Put16(b, 0, magic);
    b[2] = storage;
    b[3] = bytesPerChannel;
    Put16(b, 4, dimension);
    Put16(b, 6, width);
    Put16(b, 8, height);
    Put16(b, 10, channels);
    return b;
  }

  TBytes Bytes() const {
    TBytes b = Header();
    if (storage == 0) {
      for (const TBytes& row : rows) b.insert(b.end(), row.begin(), row.end());
      return b;
    }
    std::vector<TBytes> packed;
    for (const TBytes& row : rows) packed.push_back(Pack(row, bytesPerChannel));
    uint32_t at = static_cast<uint32_t>(512 + rows.size() * 8);
    for (const TBytes& p : packed) {
      Append32(b, at);
      at += static_cast<uint32_t>(p.size());
    }
    for (const TBytes& p : packed) Append32(b, static_cast<uint32_t>(p.size()));
    for (const TBytes& p : packed) b.insert(b.end(), p.begin(), p.end());
    return b;
  }

  // Runs of three or more equal samples, literals otherwise, a zero count
  // to end the row; counts take a sample's width.
  static TBytes Pack(const TBytes& row, size_t sample) {
    TBytes out;
    auto count = [&](unsigned n) {
      if (sample == 2) out.push_back(0);
      out.push_back(static_cast<uint8_t>(n));
    };
    const size_t n = row.size() / sample;
    auto same = [&](size_t a, size_t b) {
      return std::equal(&row[a * sample], &row[a * sample] + sample, &row[b * sample]);
    };
    for (size_t i = 0; i < n;) {
      size_t run = 1;
      while (i + run < n && run < 127 && same(i, i + run)) ++run;
      if (run >= 3) {
        count(static_cast<unsigned>(run));
        out.insert(out.end(), &row[i * sample], &row[i * sample] + sample);
        i += run;
        continue;
      }
      size_t literal = 0;
      while (i + literal < n && literal < 127 &&
             !(i + literal + 2 < n && same(i + literal, i + literal + 1) && same(i + literal, i + literal + 2)))
        ++literal;
      count(0x80u | static_cast<unsigned>(literal));
      out.insert(out.end(), &row[i * sample], &row[(i + literal) * sample]);
      i += literal;
    }
    count(0);
    return out;
  }
};

TSGIGraphic Load(const TBytes& bytes) {
  TMemoryStream stream(bytes);
  TSGIGraphic sgi;
  sgi.LoadFromStream(stream);
  return sgi;
}

TBytes Row(const TBitmap& b, int32_t y, size_t bytes) { return TBytes(b.ScanLine(y), b.ScanLine(y) + bytes); }

TEST(Sgi, ChannelLayoutsStoredAndEncoded) {
  struct TCase {
    const char* name;
    uint8_t bytesPerChannel;
    uint16_t channels;
    std::vector<TBytes> rows;  // one file row per channel, two pixels
    TPixelFormat format;
    TBytes row;
  } cases[] = {
      {"gray", 1, 1, {{7, 200}}, TPixelFormat::pf8bit, {7, 200}},
      {"RGB", 1, 3, {{10, 11}, {20, 21}, {30, 31}}, TPixelFormat::pf24bit, {30, 20, 10, 31, 21, 11}},
      {"RGBA", 1, 4, {{10, 11}, {20, 21}, {30, 31}, {0, 128}}, TPixelFormat::pf32bit, {30, 20, 10, 0, 31, 21, 11, 128}},
      // 16-bit samples are big-endian, scaled by 255 / 65535 and truncated.
      {"RGB 16",
       2,
       3,
       {{0x12, 0x34, 0, 0}, {0xFF, 0xFF, 0, 1}, {0x80, 0, 0, 0}},
       TPixelFormat::pf24bit,
       {127, 255, 18, 0, 0, 0}},
      {"gray 16", 2, 1, {{0xFF, 0x00, 0x01, 0x01}}, TPixelFormat::pf8bit, {254, 1}},
      {"RGBA 16",
       2,
       4,
       {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0x7F, 0xFF, 0xFF, 0xFF}},
       TPixelFormat::pf32bit,
       {0, 0, 0, 127, 0, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    for (const uint8_t storage : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.name << (storage ? " rle" : " stored"));
      SgiFile f{
          .storage = storage, .bytesPerChannel = c.bytesPerChannel, .width = 2, .channels = c.channels, .rows = c.rows};
      const TSGIGraphic sgi = Load(f.Bytes());
      EXPECT_EQ(sgi.PixelFormat(), c.format);
      EXPECT_EQ(Row(sgi, 0, c.row.size()), c.row);
      EXPECT_EQ(sgi.AlphaMode(), c.channels == 4 ? TAlphaMode::amStraight : TAlphaMode::amNone);
      const TImageProperties& p = sgi.ImageProperties();
      EXPECT_EQ(p.CompressionKind, storage ? icRLE : icNone);
      EXPECT_EQ(p.Flags, ofBigEndian);
      EXPECT_EQ(p.SampleBits, 8 * c.bytesPerChannel);
      if (c.channels == 1) {
        ASSERT_EQ(sgi.Palette().size(), 256u);
        EXPECT_EQ(sgi.Palette()[200], RGBQuad(200, 200, 200));
      }
    }
  }
}

// Stored 8-bit RGB, 4 x 2: channel 1 of file row 0 starts at byte 512 + 8,
// and file row 0 is the raster's bottom row.
TEST(Sgi, StoredRowsAreBottomUpAndChannelPlanar) {
  SgiFile f{.width = 4, .height = 2};
  for (int c = 0; c < 3; ++c)
    for (int n = 0; n < 2; ++n) f.rows.push_back(TBytes(4, static_cast<uint8_t>(10 * c + n)));
  const TBytes bytes = f.Bytes();
  ASSERT_EQ(bytes[512 + 8], 10);
  const TSGIGraphic sgi = Load(bytes);
  EXPECT_EQ(Row(sgi, 1, 3), (TBytes{20, 10, 0}));
  EXPECT_EQ(Row(sgi, 0, 3), (TBytes{21, 11, 1}));
}

TEST(Sgi, RunLengthRowsFollowTheirTables) {
  // Gray, 3 x 3: rows 0 and 2 share their packed data; row 1 lies past the
  // end of the file and stays white.
  SgiFile f{.storage = 1, .width = 3, .height = 3, .channels = 1};
  TBytes b = f.Header();
  const TBytes packed = {0x83, 1, 2, 3, 0};
  const uint32_t data = 512 + 3 * 8;
  for (const uint32_t start : {data, 100000u, data}) Append32(b, start);
  for (int i = 0; i < 3; ++i) Append32(b, static_cast<uint32_t>(packed.size()));
  b.insert(b.end(), packed.begin(), packed.end());
  const TSGIGraphic sgi = Load(b);
  EXPECT_EQ(Row(sgi, 2, 3), (TBytes{1, 2, 3}));
  EXPECT_EQ(Row(sgi, 1, 3), TBytes(3, 0xFF));
  EXPECT_EQ(Row(sgi, 0, 3), (TBytes{1, 2, 3}));
  // Runs and literals of 16-bit samples.
  SgiFile wide{.storage = 1,
               .bytesPerChannel = 2,
               .width = 5,
               .channels = 1,
               .rows = {{0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x80, 0x00}}};
  EXPECT_EQ(Row(Load(wide.Bytes()), 0, 5), (TBytes{0, 0, 0, 255, 127}));
}

TEST(Sgi, FilesCutShortKeepTheirRows) {
  // Stored RGB, 2 x 4: cut inside the blue channel's third row, so rows 0
  // and 1 of the file (the raster's bottom rows) are whole.
  SgiFile f{.width = 2, .height = 4};
  for (int c = 0; c < 3; ++c)
    for (int n = 0; n < 4; ++n) f.rows.push_back({static_cast<uint8_t>(40 * c + n), static_cast<uint8_t>(40 * c + n)});
  TBytes bytes = f.Bytes();
  bytes.resize(512 + 2 * 2 * 4 + 2 * 2 + 1);
  const TSGIGraphic stored = Load(bytes);
  EXPECT_EQ(Row(stored, 3, 3), (TBytes{80, 40, 0}));
  EXPECT_EQ(Row(stored, 2, 3), (TBytes{81, 41, 1}));
  EXPECT_EQ(Row(stored, 1, 3), TBytes(3, 0xFF));
  EXPECT_EQ(Row(stored, 0, 3), TBytes(3, 0xFF));
  // Run-length: the last channel rows are gone; their rows stay white.
  f.storage = 1;
  bytes = f.Bytes();
  bytes.resize(bytes.size() - 2 * 4);  // each packed row is 4 bytes
  const TSGIGraphic rle = Load(bytes);
  EXPECT_EQ(Row(rle, 3, 3), (TBytes{80, 40, 0}));
  EXPECT_EQ(Row(rle, 0, 3), TBytes(3, 0xFF));
}

TEST(Sgi, Errors) {
  struct TCase {
    const char* name;
    SgiFile file;
    const char* message;
  } cases[] = {
      {"magic",
       {.magic = 473, .rows = {{0}, {0}, {0}}},
       "Cannot load image. Invalid or unexpected sgi, bw or rgb(a) image format."},
      // Gray and alpha: two samples per pixel have no raster format.
      {"two channels", {.channels = 2, .rows = {{0}, {0}}}, "Invalid pixel format"},
      {"three bytes per channel",
       {.bytesPerChannel = 3, .rows = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
       msg::kColorDepthInvalid},
      {"no channels", {.channels = 0, .rows = {{0}}}, msg::kSampleCountInvalid},
      {"five channels", {.channels = 5, .rows = {{0}, {0}, {0}, {0}, {0}}}, msg::kSampleCountInvalid},
      {"tables cut short",
       {.storage = 1, .height = 100, .rows = {{0}}},
       "Unexpected end of file: 2400 bytes needed at offset 512, 0 left."},
      {"stored data without a whole row",
       {.width = 300, .height = 300, .rows = {TBytes(299)}},
       "Unexpected end of file: 300 bytes needed at offset 512, 299 left."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBytes bytes = c.file.storage ? c.file.Header() : c.file.Bytes();
    TMemoryStream stream(bytes);
    TSGIGraphic sgi;
    try {
      sgi.LoadFromStream(stream);
      FAIL();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(sgi.Width(), 0);
  }
  // Tables whose rows would all share a few bytes: too little data to fill
  // the picture, refused before the raster is allocated.
  SgiFile bomb{.storage = 1, .width = 20000, .height = 200, .channels = 1};
  TBytes b = bomb.Header();
  for (int i = 0; i < 200; ++i) Append32(b, 512 + 200 * 8);
  for (int i = 0; i < 200; ++i) Append32(b, 4);
  b.insert(b.end(), {0x7F, 0, 0, 0});
  TMemoryStream stream(b);
  TSGIGraphic sgi;
  try {
    sgi.LoadFromStream(stream);
    FAIL();
  } catch (const ETruncatedData& e) {
    EXPECT_STREQ(e.what(), "Unexpected end of file: 62500 bytes needed at offset 2112, 4 left.");
  }
}

TEST(Sgi, AcceptsStreamChecksTheHeaderAndRestoresThePosition) {
  struct TCase {
    const char* name;
    SgiFile file;
    bool accepted;
  } cases[] = {
      {"RGB", {.rows = {{0}, {0}, {0}}}, true},
      {"16-bit gray of dimension 2", {.bytesPerChannel = 2, .dimension = 2, .channels = 1, .rows = {{0, 0}}}, true},
      {"magic", {.magic = 475, .rows = {{0}, {0}, {0}}}, false},
      {"bytes per channel", {.bytesPerChannel = 3, .rows = {{0}, {0}, {0}}}, false},
      {"dimension 4", {.dimension = 4, .rows = {{0}, {0}, {0}}}, false},
      {"header alone", {}, false},  // strictly more than 512 bytes must remain
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBytes bytes = {0xAA, 0xBB};
    const TBytes file = c.file.Bytes();
    bytes.insert(bytes.end(), file.begin(), file.end());
    TMemoryStream stream(bytes);
    stream.SetPosition(2);
    EXPECT_EQ(TSGIGraphic().AcceptsStream(stream), c.accepted);
    EXPECT_EQ(stream.Position(), 2);
  }
}

// Every truncation of good files either loads or fails with our exception.
TEST(Sgi, TruncationsFailCleanly) {
  for (const uint8_t storage : {0, 1}) {
    for (const uint8_t bytesPerChannel : {1, 2}) {
      SgiFile f{.storage = storage, .bytesPerChannel = bytesPerChannel, .width = 5, .height = 3, .channels = 4};
      for (int i = 0; i < 12; ++i) {
        TBytes row;
        for (int x = 0; x < 5 * bytesPerChannel; ++x) row.push_back(static_cast<uint8_t>(x < 3 ? 9 : i * x));
        f.rows.push_back(row);
      }
      const TBytes full = f.Bytes();
      test::LoadEveryTruncation<TSGIGraphic>(full);
    }
  }
}

// Files written by Pillow and ImageMagick match the same tool's reading of
// them, alpha composed over white by each side (plain 8-bit arithmetic, as
// the pipeline composes, not libpng's linear-light composition).
TEST(Sgi, FilesOfOtherWriters) {
  if (!test::HavePillow()) GTEST_SKIP() << "Pillow (python3-pil) not found; skipping";
  const std::string magick = test::ImageMagick();
  if (magick.empty()) GTEST_SKIP() << "ImageMagick (convert-im6.q16) not found; skipping";
  test::TTempDir dir;
  test::WriteSources(dir.Path());
  const std::string src = (dir / "source.png").string(), srcAlpha = (dir / "source-alpha.png").string();
  // Pillow writes stored files: gray, RGB and RGBA.
  test::RunPillow(R"(
import sys
from PIL import Image
src, srcAlpha, out = sys.argv[1], sys.argv[2], sys.argv[3]
for source, mode, name in ((src, "L", "pil-l"), (src, "RGB", "pil-rgb"), (srcAlpha, "RGBA", "pil-rgba")):
    Image.open(source).convert(mode).save(out + "/" + name + ".sgi")
    back = Image.open(out + "/" + name + ".sgi").convert("RGBA")
    Image.alpha_composite(Image.new("RGBA", back.size, "white"), back).convert("RGB").save(out + "/" + name + ".sgi.png")
)",
                  {src, srcAlpha, dir.Path().string()});
  // ImageMagick writes run-length and stored files, 8 and 16 bits.
  const std::vector<std::pair<std::string, std::vector<std::string>>> magickFiles = {
      {"im-rgb-rle", {src, "-compress", "RLE"}},
      {"im-rgba-rle", {srcAlpha, "-compress", "RLE"}},
      {"im-rgb-raw", {src, "-compress", "None"}},
      {"im-rgb16-rle", {src, "-depth", "16", "-compress", "RLE"}},
      {"im-rgba16-raw", {srcAlpha, "-depth", "16", "-compress", "None"}},
      {"im-gray-rle", {src, "-colorspace", "Gray", "-compress", "RLE"}},
  };
  for (const auto& [name, args] : magickFiles) {
    std::vector<std::string> all = args;
    all.push_back((dir / (name + ".sgi")).string());
    test::RunImageMagick(all);
    test::RunImageMagick({(dir / (name + ".sgi")).string(), "-background", "white", "-alpha", "remove", "-alpha", "off",
                          "png24:" + (dir / (name + ".sgi.png")).string()});
  }
  std::vector<std::string> names = {"pil-l", "pil-rgb", "pil-rgba"};
  for (const auto& entry : magickFiles) names.push_back(entry.first);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const test::TRgbImage ours = test::LoadComposed(dir / (name + ".sgi"));
    const test::TRgbImage theirs = test::ReadPngOracle(dir / (name + ".sgi.png"));
    // 16-bit samples: we truncate on the way to 8 bits, the tools round;
    // composing alpha rounds differently again.
    const test::TDiff d = test::Compare(ours, theirs, 1);
    EXPECT_TRUE(d.sameSize);
    EXPECT_EQ(d.fractionOver, 0) << "max difference " << d.maxDiff;
  }
}

TEST(Sgi, ProgressNotifications) {
  const TBytes bytes = SgiFile{.storage = 1, .height = 2, .channels = 1, .rows = {{1}, {2}}}.Bytes();
  TMemoryStream stream(bytes);
  TSGIGraphic reader;
  std::vector<std::string> log;
  test::RecordProgress(reader, log);
  reader.LoadFromStream(stream);
  EXPECT_EQ(log, (std::vector<std::string>{"start 0 Preparing...", "end 100", "start 0 Transfering...", "row 0",
                                           "row 50", "end 100"}));
}

// The command-line tool squeezes a file under each of the format's extensions.
TEST(Sgi, CommandLineSqueezesEveryExtension) {
  SgiFile f{.storage = 1, .width = 3, .height = 2, .channels = 3, .rows = std::vector<TBytes>(6, TBytes(3, 77))};
  const TBytes bytes = f.Bytes();
  test::TTempDir dir;
  for (const char* extension : {"sgi", "rgb", "rgba", "bw"}) {
    SCOPED_TRACE(extension);
    const auto file = dir / (std::string("picture.") + extension);
    test::WriteFile(file, bytes);
    const test::TProcessResult r = test::RunCli({file.string(), "-o", (dir / "out.jpg").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 x 2"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace kelprix
