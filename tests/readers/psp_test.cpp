// The Paint Shop Pro reader on files written here from the format's layout
// (no independent writer exists): version 3 blocks with their extra length
// and no chunk sizes, later versions with chunk sizes, and the layer
// extension sub-blocks of recent versions; every depth, color model and
// channel compression. PspFile names the fields; Block() and Chunk() frame
// them as the format does.
#include "readers/psp.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/stream.h"
#include "readers/composed.h"
#include "support/test_support.h"

namespace kelprix {
namespace {

using TBytes = std::vector<uint8_t>;

void Append16(TBytes& b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void Append32(TBytes& b, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

void Append(TBytes& b, const TBytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Channel data of a run-length channel: literals of up to 127 bytes (a
// count below 0x80, then the bytes), runs of up to 127 (0x80 + n, the byte).
TBytes PackRuns(const TBytes& plane) {
  TBytes out;
  for (size_t i = 0; i < plane.size();) {
    size_t run = 1;
    while (i + run < plane.size() && run < 127 && plane[i + run] == plane[i]) ++run;
    if (run >= 3) {
      out.push_back(static_cast<uint8_t>(0x80 + run));
      out.push_back(plane[i]);
      i += run;
      continue;
    }
    const size_t n = std::min<size_t>(plane.size() - i, 127);
    size_t literal = 0;
    while (literal < n && !(i + literal + 2 < plane.size() && plane[i + literal] == plane[i + literal + 1] &&
                            plane[i + literal] == plane[i + literal + 2]))
      ++literal;
    out.push_back(static_cast<uint8_t>(literal));
    out.insert(out.end(), plane.begin() + static_cast<ptrdiff_t>(i),
               plane.begin() + static_cast<ptrdiff_t>(i + literal));
    i += literal;
  }
  return out;
}

TBytes Deflate(const TBytes& plane) {
  uLongf size = compressBound(static_cast<uLong>(plane.size()));
  TBytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, plane.data(), static_cast<uLong>(plane.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

struct PspChannel {
  uint16_t bitmapType = 0;   // 0 the image, 1 its transparency mask, 2 a user mask ...
  uint16_t channelType = 0;  // 0 composite or index plane, 1 red, 2 green, 3 blue
  TBytes plane;              // uncompressed
};

struct PspLayer {
  uint8_t type = 1;        // version 3: 0 normal; later: 0 undefined, 1 raster, 2 floating selection or vector
  bool extension = false;  // a sub-block between the layer and bitmap information, as recent versions write
  std::vector<PspChannel> channels{};
};

struct PspFile {
  std::string signature = "Paint Shop Pro Image File\n\x1a";
  uint16_t major = 5;
  uint32_t width = 2, height = 1;
  double resolution = 72;
  uint8_t metric = 1;
  uint16_t compression = 0, bitDepth = 24;
  uint8_t greyscale = 0;
  TBytes palette{};  // entries of blue, green, red and a spare byte; none when empty
  std::vector<PspLayer> layers{};
  bool bank = true;
  TBytes before{};  // raw bytes before the layer bank (other blocks)

  TBytes Block(uint16_t id, const TBytes& data) const {
    TBytes b = {'~', 'B', 'K', 0};
    Append16(b, id);
    if (major == 3) Append32(b, static_cast<uint32_t>(data.size()));
    Append32(b, static_cast<uint32_t>(data.size()));
    Append(b, data);
    return b;
  }
  // Fields opened by their chunk size from version 4 on.
  TBytes Chunk(const TBytes& fields) const {
    if (major == 3) return fields;
    TBytes b;
    Append32(b, static_cast<uint32_t>(4 + fields.size()));
    Append(b, fields);
    return b;
  }

  TBytes Encode(const TBytes& plane) const {
    switch (compression) {
      case 0:
        return plane;
      case 1:
        return PackRuns(plane);
      case 2:
        return Deflate(plane);
      default:
        return TBytes(8, 0xAB);
    }
  }

  TBytes Bytes() const {
    TBytes b(signature.begin(), signature.end());
    b.resize(32, 0);
    Append16(b, major);
    Append16(b, 0);
    TBytes attributes;
    Append32(attributes, width);
    Append32(attributes, height);
    uint64_t bits;
    std::memcpy(&bits, &resolution, 8);
    for (int i = 0; i < 8; ++i) attributes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    attributes.push_back(metric);
    Append16(attributes, compression);
    Append16(attributes, bitDepth);
    Append16(attributes, 1);  // planes
    Append32(attributes, 1u << std::min<unsigned>(bitDepth, 24));
    attributes.push_back(greyscale);
    attributes.resize(42, 0);
    Append(b, Block(0, Chunk(attributes)));
    if (!palette.empty()) {
      TBytes count;
      Append32(count, static_cast<uint32_t>(palette.size() / 4));
      TBytes data = Chunk(count);
      Append(data, palette);
      Append(b, Block(2, data));
    }
    Append(b, before);
    if (!bank) return b;
    TBytes bankData;
    for (const PspLayer& layer : layers) {
      TBytes data;
      TBytes info(115, 0);
      info[0] = layer.type;
      if (major == 3) {
        data.resize(256, 'n');
        Append(data, info);
      } else {
        TBytes fields;
        Append16(fields, 4);
        Append(fields, {'n', 'a', 'm', 'e'});
        Append(fields, info);
        data = Chunk(fields);
        if (layer.extension) Append(data, Block(0x21, TBytes(12, 0)));
      }
      TBytes counts;
      Append16(counts, 1);
      Append16(counts, static_cast<unsigned>(layer.channels.size()));
      Append(data, Chunk(counts));
      for (const PspChannel& channel : layer.channels) {
        const TBytes packed = Encode(channel.plane);
        TBytes fields;
        Append32(fields, static_cast<uint32_t>(packed.size()));
        Append32(fields, static_cast<uint32_t>(channel.plane.size()));
        Append16(fields, channel.bitmapType);
        Append16(fields, channel.channelType);
        TBytes channelData = Chunk(fields);
        Append(channelData, packed);
        Append(data, Block(5, channelData));
      }
      Append(bankData, Block(4, data));
    }
    Append(b, Block(3, bankData));
    return b;
  }
};

// The channels of a 24-bit layer.
std::vector<PspChannel> Color(TBytes red, TBytes green, TBytes blue) {
  return {{0, 1, std::move(red)}, {0, 2, std::move(green)}, {0, 3, std::move(blue)}};
}

TPSPGraphic Load(const TBytes& bytes) {
  TMemoryStream stream(bytes);
  TPSPGraphic psp;
  psp.LoadFromStream(stream);
  return psp;
}

TBytes Row(const TBitmap& b, int32_t y, size_t bytes) { return TBytes(b.ScanLine(y), b.ScanLine(y) + bytes); }

TEST(Psp, VersionsAndCompressions) {
  for (const uint16_t major : {3, 4, 5, 10}) {
    for (const uint16_t compression : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << "version " << major << ", compression " << compression);
      PspFile f{.major = major, .width = 5, .height = 2, .compression = compression};
      // Version 3 reads normal layers (type 0), later ones raster layers (1).
      PspLayer layer{.type = uint8_t(major == 3 ? 0 : 1), .extension = major == 10};
      layer.channels = Color({1, 1, 1, 1, 1, 2, 2, 2, 2, 9}, TBytes(10, 20), {30, 31, 32, 33, 34, 35, 36, 37, 38, 39});
      f.layers = {layer};
      const TPSPGraphic psp = Load(f.Bytes());
      ASSERT_EQ(psp.Width(), 5);
      EXPECT_EQ(psp.PixelFormat(), TPixelFormat::pf24bit);
      EXPECT_EQ(Row(psp, 0, 6), (TBytes{30, 20, 1, 31, 20, 1}));
      EXPECT_EQ(Row(psp, 1, 15), (TBytes{35, 20, 2, 36, 20, 2, 37, 20, 2, 38, 20, 2, 39, 20, 9}));
      EXPECT_EQ(psp.ImageProperties().FileVersion, major);
      EXPECT_EQ(psp.ImageProperties().CompressionKind, compression == 0 ? icNone : (compression == 1 ? icRLE : icLZ77));
    }
  }
}

TEST(Psp, DepthsAndColorModels) {
  const TBytes palette = {10, 20, 30, 0, 11, 21, 31, 0, 12, 22, 32, 0};  // blue, green, red, spare
  struct TCase {
    const char* name;
    PspFile file;
    TPixelFormat format;
    TBytes row;
    TPaletteEntries leading;
  } cases[] = {
      {"1 bit",
       {.width = 10, .bitDepth = 1, .palette = palette, .layers = {{.channels = {{0, 0, {0xA0, 0x40}}}}}},
       TPixelFormat::pf1bit,
       {0xA0, 0x40},
       {RGBQuad(30, 20, 10), RGBQuad(31, 21, 11)}},
      // 4-bit planes take width / 2 + 1 bytes a row.
      {"4 bits",
       {.width = 4,
        .height = 2,
        .bitDepth = 4,
        .palette = palette,
        .layers = {{.channels = {{0, 0, {0x12, 0x21, 0, 0x10, 0x02, 0}}}}}},
       TPixelFormat::pf4bit,
       {0x12, 0x21},
       {RGBQuad(30, 20, 10)}},
      {"8 bits",
       {.width = 3, .bitDepth = 8, .palette = palette, .layers = {{.channels = {{0, 0, {2, 1, 0}}}}}},
       TPixelFormat::pf8bit,
       {2, 1, 0},
       {RGBQuad(30, 20, 10), RGBQuad(31, 21, 11), RGBQuad(32, 22, 12)}},
      // Gray: the composite plane alone, with a gray ramp when the file has no palette.
      {"8-bit gray",
       {.width = 3, .bitDepth = 8, .greyscale = 1, .layers = {{.channels = {{0, 0, {7, 8, 9}}}}}},
       TPixelFormat::pf8bit,
       {7, 8, 9},
       {RGBQuad(0, 0, 0), RGBQuad(1, 1, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TPSPGraphic psp = Load(c.file.Bytes());
    EXPECT_EQ(psp.PixelFormat(), c.format);
    EXPECT_EQ(Row(psp, 0, c.row.size()), c.row);
    ASSERT_GE(psp.Palette().size(), c.leading.size());
    EXPECT_EQ(TPaletteEntries(psp.Palette().begin(), psp.Palette().begin() + c.leading.size()), c.leading);
    EXPECT_EQ(psp.ImageProperties().ColorModel, c.file.greyscale ? cmGray : cmIndexed);
  }
  // The 4-bit file's second row starts width / 2 + 1 bytes on.
  PspFile four = cases[1].file;
  EXPECT_EQ(Row(Load(four.Bytes()), 1, 2), (TBytes{0x10, 0x02}));
}

TEST(Psp, TransparencyMaskBecomesAlpha) {
  PspFile f{.width = 2, .compression = 1};
  PspLayer layer{.channels = Color({1, 2}, {3, 4}, {5, 6})};
  // The mask is written first: channels are placed by their types, not their order.
  layer.channels.insert(layer.channels.begin(), {1, 0, {0, 200}});
  f.layers = {layer};
  const TPSPGraphic masked = Load(f.Bytes());
  EXPECT_EQ(masked.PixelFormat(), TPixelFormat::pf32bit);
  EXPECT_EQ(masked.AlphaMode(), TAlphaMode::amStraight);
  EXPECT_EQ(Row(masked, 0, 8), (TBytes{5, 3, 1, 0, 6, 4, 2, 200}));
  // A fourth channel of another kind (a user mask) is not alpha: the raster
  // is 32 bits as the channel count says, its fourth bytes untouched.
  f.layers[0].channels[0].bitmapType = 2;
  const TPSPGraphic unmasked = Load(f.Bytes());
  EXPECT_EQ(unmasked.PixelFormat(), TPixelFormat::pf32bit);
  EXPECT_EQ(unmasked.AlphaMode(), TAlphaMode::amNone);
  EXPECT_EQ(Row(unmasked, 0, 8), (TBytes{5, 3, 1, 0xFF, 6, 4, 2, 0xFF}));
  // In a gray layer the mask does not replace the picture.
  PspFile gray{.width = 2, .bitDepth = 8, .greyscale = 1, .layers = {{.channels = {{0, 0, {7, 8}}, {1, 0, {0, 0}}}}}};
  EXPECT_EQ(Row(Load(gray.Bytes()), 0, 2), (TBytes{7, 8}));
}

TEST(Psp, LayersAndBlocksThatAreSkipped) {
  const PspLayer red{.channels = Color({200}, {0}, {0})};
  const PspLayer blue{.channels = Color({0}, {0}, {200})};
  // Only the first raster layer is read: types above 1 are passed over.
  PspLayer vector = blue;
  vector.type = 2;
  PspFile f{.width = 1, .layers = {vector, red, blue}};
  EXPECT_EQ(Row(Load(f.Bytes()), 0, 3), (TBytes{0, 0, 200}));
  // Version 3 reads layers of type 0 only.
  PspFile v3{.major = 3,
             .width = 1,
             .layers = {{.type = 1, .channels = blue.channels}, {.type = 0, .channels = red.channels}}};
  EXPECT_EQ(Row(Load(v3.Bytes()), 0, 3), (TBytes{0, 0, 200}));
  // Blocks of other kinds before the bank are passed over.
  PspFile other{.width = 1, .layers = {red}};
  other.before = other.Block(10, TBytes(20, 0x7E));
  EXPECT_EQ(Row(Load(other.Bytes()), 0, 3), (TBytes{0, 0, 200}));
  // A main block whose signature does not start with "~" ends the walk: the
  // picture is blank, at its size.
  PspFile stop{.width = 3, .height = 2, .layers = {red}};
  stop.before = stop.Block(10, TBytes(4, 0));
  stop.before[0] = '#';
  const TPSPGraphic blank = Load(stop.Bytes());
  EXPECT_EQ(blank.Width(), 3);
  EXPECT_EQ(blank.Height(), 2);
  EXPECT_EQ(Row(blank, 0, 9), TBytes(9, 0xFF));
  PspFile noBank{.width = 3, .height = 2, .bank = false};
  EXPECT_EQ(Load(noBank.Bytes()).Width(), 3);
}

// A picture of no rows has empty planes: nothing is decoded into them (a
// fuzzed file once handed the run-length decoder a plane of no bytes).
TEST(Psp, EmptyPictures) {
  for (const uint16_t compression : {0, 1, 2}) {
    SCOPED_TRACE(compression);
    PspFile f{.width = 5, .height = 0, .compression = compression, .layers = {{.channels = Color({1}, {2}, {3})}}};
    const TPSPGraphic psp = Load(f.Bytes());
    EXPECT_EQ(psp.Height(), 0);
  }
}

TEST(Psp, HeaderProperties) {
  PspFile f{.width = 1, .resolution = 28.35, .metric = 2, .layers = {{.channels = Color({0}, {0}, {0})}}};
  const TImageProperties p = Load(f.Bytes()).ImageProperties();
  EXPECT_NEAR(p.DpiX, 72.009, 0.001);  // per centimetre times 2.54
  EXPECT_EQ(p.DpiX, p.DpiY);
  EXPECT_EQ(p.SampleBits, 8);
  EXPECT_EQ(p.SampleCount, 3);
  EXPECT_EQ(p.PixelBits, 24);
  EXPECT_EQ(p.ColorModel, cmRGB);
}

TEST(Psp, FilesCutShortKeepTheirRows) {
  // Stored 24-bit, 2 x 3, cut inside the blue plane's second row.
  PspFile f{.width = 2, .height = 3};
  f.layers = {{.channels = Color({1, 1, 2, 2, 3, 3}, {4, 4, 5, 5, 6, 6}, {7, 7, 8, 8, 9, 9})}};
  TBytes bytes = f.Bytes();
  bytes.resize(bytes.size() - 3);
  const TPSPGraphic psp = Load(bytes);
  EXPECT_EQ(Row(psp, 0, 6), (TBytes{7, 4, 1, 7, 4, 1}));
  EXPECT_EQ(Row(psp, 1, 6), TBytes(6, 0xFF));
  EXPECT_EQ(Row(psp, 2, 6), TBytes(6, 0xFF));
}

TEST(Psp, Errors) {
  struct TCase {
    const char* name;
    PspFile file;
    const char* message;
  } cases[] = {
      {"signature",
       {.signature = "Paint Shop Pro Image Fyle"},
       "Cannot load image. Invalid or unexpected PSP image format."},
      {"version 2", {.major = 2}, "Cannot load image. Invalid or unexpected PSP image format."},
      {"16 bits", {.bitDepth = 16}, "Invalid color format in PSP file."},
      {"JPEG channels",
       {.compression = 3, .layers = {{.channels = Color({0, 0}, {0, 0}, {0, 0})}}},
       "Cannot load image. The compression scheme is not supported for PSP files."},
      {"damaged deflate data",
       {.compression = 2, .layers = {{.channels = Color({0, 0}, {0, 0}, {0, 0})}}},
       msg::kLZ77Error},
      {"run-length far too short",
       {.width = 4000, .height = 4000, .compression = 1, .layers = {{.channels = {{0, 1, TBytes(127, 5)}}}}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBytes bytes = c.file.Bytes();
    const char* message = c.message;
    if (std::string(c.name) == "damaged deflate data") {
      // The first channel's data: a zlib header, then a block of reserved type.
      const TBytes packed = Deflate({0, 0});
      const auto at = std::search(bytes.begin(), bytes.end(), packed.begin(), packed.end());
      ASSERT_NE(at, bytes.end());
      at[2] = 0xFF;
    }
    if (!message) {
      // One run of 127 bytes, 2 bytes of data, for a 16-megapixel plane: a
      // run-length channel takes at least 1/64 of its plane.
      message = "Unexpected end of file: 250000 bytes needed at offset 271, 2 left.";
    }
    TMemoryStream stream(bytes);
    TPSPGraphic psp;
    try {
      psp.LoadFromStream(stream);
      FAIL();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(Psp, AcceptsStreamChecksTheHeaderAndRestoresThePosition) {
  struct TCase {
    const char* name;
    PspFile file;
    bool accepted;
  } cases[] = {
      {"version 5", {}, true},
      {"version 3", {.major = 3}, true},
      {"signature in any case", {.signature = "PAINT SHOP PRO IMAGE FILE"}, true},
      {"version 2", {.major = 2}, false},
      {"signature", {.signature = "Paint Shop Pro Image Fyle"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBytes bytes = {0xAA, 0xBB};
    const TBytes file = c.file.Bytes();
    bytes.insert(bytes.end(), file.begin(), file.end());
    TMemoryStream stream(bytes);
    stream.SetPosition(2);
    EXPECT_EQ(TPSPGraphic().AcceptsStream(stream), c.accepted);
    EXPECT_EQ(stream.Position(), 2);
  }
  // Strictly more than 36 bytes must remain.
  const TBytes file = PspFile{}.Bytes();
  TMemoryStream alone(TBytes(file.begin(), file.begin() + 36));
  EXPECT_FALSE(TPSPGraphic().AcceptsStream(alone));
}

// Every truncation of good files either loads or fails with our exception.
TEST(Psp, TruncationsFailCleanly) {
  for (const uint16_t major : {3, 5, 10}) {
    for (const uint16_t compression : {0, 1, 2}) {
      PspFile f{.major = major, .width = 5, .height = 3, .compression = compression, .palette = {1, 2, 3, 0}};
      TBytes plane;
      for (int i = 0; i < 15; ++i) plane.push_back(static_cast<uint8_t>(i < 5 ? 9 : i * 17));
      PspLayer layer{
          .type = uint8_t(major == 3 ? 0 : 1), .extension = major == 10, .channels = Color(plane, plane, plane)};
      layer.channels.push_back({1, 0, plane});
      f.layers = {layer};
      const TBytes full = f.Bytes();
      test::LoadEveryTruncation<TPSPGraphic>(full);
    }
  }
}

// The one real file at hand: version 10, deflate channels, a layer
// extension block before the bitmap information. Its 8 x 8 picture is white;
// the progress notifications show that its layer's rows were converted.
TEST(Psp, CorpusFile) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << test::kNoCorpus;
  const auto files = test::CorpusFiles("files", {"psp"});
  ASSERT_EQ(files.size(), 1u);
  TFileStream stream(files[0], TFileStream::TMode::fmOpenRead);
  TPSPGraphic psp;
  int rows = 0;
  psp.OnProgress = [&rows](TGraphic&, TProgressStage stage, uint8_t, bool, const TRect&, const std::string&) {
    rows += stage == TProgressStage::psRunning;
  };
  psp.LoadFromStream(stream);
  EXPECT_EQ(psp.Width(), 8);
  EXPECT_EQ(psp.Height(), 8);
  EXPECT_EQ(rows, 8);
  EXPECT_EQ(psp.ImageProperties().FileVersion, 10u);
  EXPECT_EQ(psp.ImageProperties().CompressionKind, icLZ77);
  for (int32_t y = 0; y < 8; ++y) EXPECT_EQ(Row(psp, y, 24), TBytes(24, 0xFF));
}

TEST(Psp, ProgressNotifications) {
  const TBytes bytes =
      PspFile{.width = 1, .height = 2, .layers = {{.channels = Color({1, 2}, {3, 4}, {5, 6})}}}.Bytes();
  TMemoryStream stream(bytes);
  TPSPGraphic reader;
  std::vector<std::string> log;
  test::RecordProgress(reader, log);
  reader.LoadFromStream(stream);
  EXPECT_EQ(log, (std::vector<std::string>{"start 0 Preparing...", "end 0", "start 0 Loading data...", "end 0",
                                           "start 0 Transfering...", "row 0", "row 50", "end 0"}));
}

// The command-line tool squeezes a file under each of the format's extensions.
TEST(Psp, CommandLineSqueezesEveryExtension) {
  PspFile f{.width = 3,
            .height = 2,
            .compression = 2,
            .layers = {{.channels = Color(TBytes(6, 1), TBytes(6, 2), TBytes(6, 3))}}};
  const TBytes bytes = f.Bytes();
  test::TTempDir dir;
  for (const char* extension : {"psp"}) {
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
