/*
 * Checks reading typed OSC arguments from a packet that may be damaged: a read gives the converted
 * argument or the caller's default and must stay inside the packet. Hand-made packets fix the
 * rules for conversions, lying lengths, raw bytes, untagged messages and taking over from the
 * server's own reader. The fuzzer then builds random packets together with a record of what went
 * in, and expectedInt() and expectedFloat() turn that record into the values the reader must
 * return. Only packets marked clean are compared with the record; the reader must still reach an
 * end in spoiled ones.
 */
#include "framework/ParameterSet.hpp"
#include "host/OSCArgReader.hpp"
#include "host/ParameterReaders.hpp"
#include "support/CoutCapture.hpp"
#include "support/FakeServer.hpp"
#include "support/OSCMessageBuilder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

using kesmo::client::impl::OSCArgReader;
using kesmo::test::OSCMessageBuilder;

namespace {

constexpr float        kInf = std::numeric_limits<float>::infinity();
constexpr float        kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();

// The packet in a heap block of exactly its size, so that the address
// sanitizer sees any read past its end.
struct Packet
{
  // An empty message gets a block of one byte while size stays 0. The copy is skipped then,
  // because the pointer of an empty vector may be null.
  explicit Packet(const std::vector<char>& bytes)
    : size(bytes.size()), data(new char[bytes.size() ? bytes.size() : 1])
  {
    if (size) std::memcpy(data.get(), bytes.data(), size);
  }
  OSCArgReader reader() const { return OSCArgReader(data.get(), size); }

  std::size_t             size;
  std::unique_ptr<char[]> data;
};

} // namespace

TEST(OSCArgReader, IntegersFromEveryKindOfArgument)
{
  Packet       p(OSCMessageBuilder()
                   .i(-42)
                   .f(-2.7f)
                   .f(kNaN)
                   .f(kInf)
                   .f(-kInf)
                   .f(3e9f)
                   .f(-3e9f)
                   .s("seven")
                   .b({1, 2, 3, 4, 5})
                   .d(12.5)
                   .tag('T')
                   .i(9)
                   .bytes());
  OSCArgReader r = p.reader();
  EXPECT_TRUE(r.hasTags());
  EXPECT_EQ(r.nextTag(), 'i');
  EXPECT_EQ(r.geti(), -42);
  // Floats are cut toward zero, so -2.7 gives -2 and not -3.
  EXPECT_EQ(r.geti(), -2);
  EXPECT_EQ(r.geti(), 0);
  // Infinities and floats beyond 32 bits stop at the nearest limit: 3e9 gives 2147483647.
  EXPECT_EQ(r.geti(), kMax32);
  EXPECT_EQ(r.geti(), kMin32);
  EXPECT_EQ(r.geti(), kMax32);
  EXPECT_EQ(r.geti(), kMin32);
  EXPECT_EQ(r.geti(-1), -1); // a string: the default
  EXPECT_EQ(r.nextTag(), 'b');
  EXPECT_EQ(r.geti(-1), -1); // a blob: the default, and stepped over once
  EXPECT_EQ(r.geti(), 0);    // 'd' is not an integer to the server's reader
  EXPECT_EQ(r.nextTag(), 'T');
  EXPECT_EQ(r.geti(3), 3);
  EXPECT_EQ(r.geti(), 9);
  EXPECT_FALSE(r.argsRemain());
  EXPECT_EQ(r.nextTag(), '\0');
  EXPECT_EQ(r.geti(5), 5);
}

TEST(OSCArgReader, FloatsFromEveryKindOfArgument)
{
  Packet       p(OSCMessageBuilder()
                   .f(0.3f)
                   .i(-7)
                   .d(0.25)
                   .d(1e300)
                   .d(-1e300)
                   .f(kNaN)
                   .s("x")
                   .b({})
                   .tag('h')
                   .raw32(0xFFFFFFFF)
                   .raw32(1)
                   .f(1.5f)
                   .bytes());
  OSCArgReader r = p.reader();
  EXPECT_FLOAT_EQ(r.getf(), 0.3f);
  EXPECT_FLOAT_EQ(r.getf(), -7.f);
  EXPECT_FLOAT_EQ(r.getf(), 0.25f);
  EXPECT_EQ(r.getf(), kInf);
  EXPECT_EQ(r.getf(), -kInf);
  EXPECT_TRUE(std::isnan(r.getf()));
  EXPECT_EQ(r.getf(2.f), 2.f);
  EXPECT_EQ(r.getf(2.f), 2.f);
  EXPECT_EQ(r.getf(4.f), 4.f); // 'h': stepped over, 8 bytes
  EXPECT_FLOAT_EQ(r.getf(), 1.5f);
  EXPECT_FALSE(r.argsRemain());
}

TEST(OSCArgReader, ArgumentsThatDoNotFitEndTheList)
{
  struct Case
  {
    const char*       what;
    std::vector<char> bytes;
    int               readable; // arguments readable before the list ends
  };
  // The data after the tags is 1, the length, four zero bytes and 2. Length 4 covers the zeros, so
  // all three arguments can be read; length 9 asks for one byte more than the eight that follow
  // it.
  auto lyingBlob = [](std::uint32_t length) {
    OSCMessageBuilder b;
    b.i(1).tag('b').raw32(length).raw32(0).tag('i').raw32(2);
    return b.bytes();
  };
  // Eight letters without a zero: the string has no end inside the packet, so the 'i' tag after it
  // is never reached.
  auto unterminatedString = [] {
    std::vector<char> v = OSCMessageBuilder().i(1).tag('s').tag('i').bytes();
    for (char c : std::string("abcdefgh")) v.push_back(c);
    return v;
  };
  auto cut = [](std::vector<char> v, std::size_t drop) {
    v.resize(v.size() - drop);
    return v;
  };
  const Case cases[] = {
    {"blob longer than the packet", lyingBlob(1000), 1},
    {"blob with a negative length", lyingBlob(0x80000000u), 1},
    {"blob length -1", lyingBlob(0xFFFFFFFFu), 1},
    {"blob just past the end", lyingBlob(9), 1},
    {"blob that fits", lyingBlob(4), 3},
    {"string without its end", unterminatedString(), 1},
    {"tag of unknown size", OSCMessageBuilder().i(1).tag('x').i(2).bytes(), 1},
    {"integer cut short", cut(OSCMessageBuilder().i(1).i(2).bytes(), 1), 1},
    {"tags without data", OSCMessageBuilder().tag('i').tag('i').bytes(), 0},
    {"tag string without its end", std::vector<char>{',', 'i', 'i', 'i'}, 0},
    {"empty message", std::vector<char>{}, 0},
  };
  for (const Case& c : cases)
  {
    Packet       p(c.bytes);
    OSCArgReader r = p.reader();
    int          read = 0;
    int          integers = 0;
    // The cap of 10 ends the loop if the reader stops advancing; the count then differs from
    // readable and the case fails.
    while (r.argsRemain() && read < 10)
    {
      if (r.nextTag() == 'i')
      {
        // The integers are numbered 1, 2 in packet order, so a wrong offset after a blob shows as
        // a wrong value.
        EXPECT_EQ(r.geti(), ++integers) << c.what;
      }
      else
        r.skip();
      ++read;
    }
    EXPECT_EQ(read, c.readable) << c.what;
    EXPECT_EQ(r.geti(-5), -5) << c.what;
    EXPECT_EQ(r.blobSize(), 0u) << c.what;
  }
}

TEST(OSCArgReader, BlobsAndFourByteArgumentsAsRawBytes)
{
  Packet       p(OSCMessageBuilder().b({'a', 'b', 'c', 'd', 'e'}).tag('m').raw32(0x01020304).b({}).i(7).bytes());
  OSCArgReader r = p.reader();
  ASSERT_EQ(r.blobSize(), 5u);
  char small[4];
  EXPECT_FALSE(r.getBlob(small, sizeof small)); // too small: nothing moves
  EXPECT_EQ(r.nextTag(), 'b');
  std::unique_ptr<char[]> exact(new char[5]);
  ASSERT_TRUE(r.getBlob(exact.get(), 5));
  EXPECT_EQ(std::string(exact.get(), 5), "abcde");
  ASSERT_EQ(r.blobSize(), 4u);
  char midi[4];
  ASSERT_TRUE(r.getBlob(midi, 4));
  // Raw bytes keep the packet's big-endian order: 0x01020304 gives 1 first and 4 last.
  EXPECT_EQ(midi[0], 1);
  EXPECT_EQ(midi[3], 4);
  EXPECT_EQ(r.nextTag(), 'b');
  EXPECT_EQ(r.blobSize(), 0u); // an empty blob carries nothing
  // With nothing to copy, getBlob() returns false and does not advance, even though the buffer has
  // room. It takes skip() to move past an empty blob.
  EXPECT_FALSE(r.getBlob(midi, 4));
  r.skip();
  EXPECT_EQ(r.blobSize(), 0u);
  EXPECT_FALSE(r.getBlob(midi, 4));
  EXPECT_EQ(r.geti(), 7);
}

TEST(OSCArgReader, MessagesWithoutTypeTags)
{
  OSCMessageBuilder b;
  b.i(5).f(2.5f);
  std::vector<char> bytes = b.data();
  bytes.push_back(1); // three stray bytes are no argument
  bytes.push_back(2);
  bytes.push_back(3);
  Packet       p(bytes);
  OSCArgReader r = p.reader();
  EXPECT_FALSE(r.hasTags());
  // Without tags the reader cannot know the types: it answers 'f' even for the integer 5, and the
  // caller's choice of getter decides how the four bytes are read.
  EXPECT_EQ(r.nextTag(), 'f');
  EXPECT_EQ(r.geti(), 5);
  EXPECT_FLOAT_EQ(r.getf(), 2.5f);
  EXPECT_FALSE(r.argsRemain());
  EXPECT_EQ(r.blobSize(), 0u);
}

TEST(OSCArgReader, ContinuesFromTheServersReader)
{
  Packet      p(OSCMessageBuilder().s("KesmoTalmera/new").i(5).b({9}).i(7).bytes());
  sc_msg_iter iter(static_cast<int>(p.size), p.data.get());
  // gets() takes the command name from the server's reader, which leaves it at argument 1, where
  // OSCArgReader goes on.
  ASSERT_STREQ(iter.gets(), "KesmoTalmera/new");
  OSCArgReader r(iter);
  EXPECT_EQ(r.argumentIndex(), 1u);
  EXPECT_EQ(r.geti(), 5);
  EXPECT_EQ(r.geti(), 0);
  EXPECT_EQ(r.geti(), 7);
  EXPECT_FALSE(r.argsRemain());

  // A reader whose fields point outside the packet gives nothing to read.
  sc_msg_iter broken = iter;
  broken.rdpos = broken.endpos + 64;
  EXPECT_FALSE(OSCArgReader(broken).argsRemain());
  broken = iter;
  broken.count = 40;
  EXPECT_FALSE(OSCArgReader(broken).argsRemain());
  broken = iter;
  broken.tags = broken.endpos;
  EXPECT_FALSE(OSCArgReader(broken).argsRemain());
}

namespace {

// What one fuzzed argument was written as.
struct Written
{
  char              tag;
  std::uint32_t     bits = 0; // 'i' / 'f' / 'm'
  double            d = 0;
  std::vector<char> blob;
};

// The rule geti() must follow, written out a second time: only 'i' and 'f' convert, the other tags
// give the fallback.
std::int32_t expectedInt(const Written& w, std::int32_t fallback)
{
  if (w.tag == 'i') return static_cast<std::int32_t>(w.bits);
  if (w.tag != 'f') return fallback;
  float f;
  std::memcpy(&f, &w.bits, 4);
  if (std::isnan(f)) return 0;
  // The clamp is done in double, which holds both limits exactly, and comes before the cast,
  // because casting a value out of range is undefined. 2^31 thus becomes 2147483647.
  const double t = std::trunc(static_cast<double>(f));
  return static_cast<std::int32_t>(std::min(std::max(t, -2147483648.0), 2147483647.0));
}

bool sameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

float expectedFloat(const Written& w, float fallback)
{
  if (w.tag == 'i') return static_cast<float>(static_cast<std::int32_t>(w.bits));
  if (w.tag == 'f')
  {
    float f;
    std::memcpy(&f, &w.bits, 4);
    return f;
  }
  if (w.tag == 'd')
  {
    if (std::isnan(w.d)) return kNaN;
    // The bound is the largest finite float. Anything above it becomes infinity, so 3.5e38 gives
    // kInf, and the cast at the end only sees values in range.
    if (w.d > 3.4028234663852886e38) return kInf;
    if (w.d < -3.4028234663852886e38) return -kInf;
    return static_cast<float>(w.d);
  }
  return fallback;
}

// Source of the random packets. All choices come from one seeded generator, so a failing iteration
// comes back in the next run, and adding or removing a draw changes the packets after it. The test
// draws its choice of getter from the same generator.
class Fuzzer
{
public:
  explicit Fuzzer(unsigned seed) : mRandom(seed) {}

  int  uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(mRandom); }
  bool chance(double p) { return std::bernoulli_distribution(p)(mRandom); }

  // Half the time this gives a value at an edge for one of its uses as integer, float bits or blob
  // length. 0xFFFFFFFF is -1 as an integer, and 0xCF000001 as a float lies just below -2^31.
  std::uint32_t interesting32()
  {
    static const std::uint32_t values[] = {0u,
                                           1u,
                                           0x7FFFFFFFu,
                                           0x80000000u,
                                           0xFFFFFFFFu,
                                           0x7FC00000u /*NaN*/,
                                           0x7F800000u /*inf*/,
                                           0xFF800000u,
                                           0x4F000000u /*2^31*/,
                                           0xCF000001u};
    return chance(0.5) ? values[uniform(0, 9)] : static_cast<std::uint32_t>(mRandom());
  }

  double interestingDouble()
  {
    static const double values[] = {0.0, -0.0, 1e300, -1e300, 3.5e38, -3.5e38, 1e-300, 12.75};
    if (chance(0.5)) return values[uniform(0, 7)];
    std::uint64_t bits = (std::uint64_t(mRandom()) << 32) | mRandom();
    double        d;
    std::memcpy(&d, &bits, 8);
    return d;
  }

  // A random message; `clean` tells whether it was left well-formed.
  std::vector<char> message(std::vector<Written>& written, bool& clean)
  {
    // Repeating a letter raises its weight: 'f' stands 4 times among 20, so about one argument in
    // five is a float.
    static const char tags[] = "iiiffffsbbdhtmTNFc[x";
    OSCMessageBuilder b;
    written.clear();
    clean = true;
    const int count = uniform(0, 14);
    for (int k = 0; k < count; ++k)
    {
      Written w;
      // sizeof counts the closing zero, 21 in all, so the last index drawn is 19, the 'x'.
      w.tag = tags[uniform(0, static_cast<int>(sizeof tags) - 2)];
      switch (w.tag)
      {
      case 'i':
        w.bits = interesting32();
        b.i(static_cast<std::int32_t>(w.bits));
        break;
      case 'f':
      {
        w.bits = interesting32();
        float f;
        std::memcpy(&f, &w.bits, 4);
        b.f(f);
        break;
      }
      case 'd':
        w.d = interestingDouble();
        b.d(w.d);
        break;
      case 's':
      {
        std::string s(static_cast<std::size_t>(uniform(0, 9)), 'a');
        // No zero byte is drawn, as it would end the string early and misplace the data after it.
        for (char& c : s) c = static_cast<char>(uniform(1, 127));
        b.s(s);
        break;
      }
      case 'b':
      {
        w.blob.resize(static_cast<std::size_t>(uniform(0, 12)));
        for (char& c : w.blob) c = static_cast<char>(uniform(-128, 127));
        if (chance(0.15))
        {
          // A blob whose length lies.
          clean = false;
          // The declared length is drawn apart from the data that follows, which is only whole
          // words of zeros: 11 bytes in blob give 2 words.
          b.tag('b').raw32(interesting32());
          for (std::size_t j = 0; j < w.blob.size() / 4; ++j) b.raw32(0);
        }
        else
          b.b(w.blob);
        break;
      }
      case 'h':
      case 't':
        b.tag(w.tag).raw32(interesting32()).raw32(interesting32());
        break;
      case 'm':
      case 'c':
        w.bits = interesting32();
        b.tag(w.tag).raw32(w.bits);
        break;
      case 'x':
        // The reader does not know the size of an 'x', so it ends the list there and later entries
        // in written stay unread.
        clean = false;
        b.tag('x').raw32(0);
        break;
      default:
        b.tag(w.tag);
        break; // no data
      }
      written.push_back(w);
    }
    std::vector<char> bytes = chance(0.05) ? b.data() : b.bytes();
    // The draw above is not stored, so a size that differs from the tagged form is what gives the
    // untagged packet away.
    if (bytes.size() != b.bytes().size()) clean = false; // untagged
    if (!bytes.empty() && chance(0.2))
    {
      // At least one byte goes, and the packet may end up empty, hence the second empty() test
      // below.
      bytes.resize(static_cast<std::size_t>(uniform(0, static_cast<int>(bytes.size()) - 1)));
      clean = false;
    }
    if (!bytes.empty() && chance(0.1))
    {
      // Overwrite a byte: may unterminate a tag string or a string.
      bytes[static_cast<std::size_t>(uniform(0, static_cast<int>(bytes.size()) - 1))] =
        static_cast<char>(uniform(1, 255));
      clean = false;
    }
    return bytes;
  }

private:
  std::mt19937 mRandom;
};

// Positions count here: FFTParam<6> refers to maxFFTSize at index 6, and the test reads indexes 3
// and 6. Inserting a parameter before them shifts both.
constexpr auto FuzzParams = kesmo::client::defineParameters(
  kesmo::client::InputBufferParam("source", "Source Buffer"),
  kesmo::client::LongParam("numBands", "Number of Mel bands", 64),
  kesmo::client::FloatParam("threshold", "Threshold", 0.3, kesmo::client::Min(0), kesmo::client::Max(1.0)),
  kesmo::client::EnumParam("phase", "Phase generation", 1, "Original", "RTPGHI"),
  kesmo::client::BufferParam("outputBuffer", "Output buffer"),
  kesmo::client::FFTParam<6>("fftSettings", "FFT Settings", 2048, 512, -1),
  kesmo::client::LongParam("maxFFTSize", "Maxiumm FFT Size", 16384, kesmo::client::Min(4),
                           kesmo::client::PowerOfTwo{}));

} // namespace

TEST(OSCArgReaderFuzz, RandomPacketsStayInsideAndReadWhatWasWritten)
{
  Fuzzer                  fuzz(20240521u);
  kesmo::test::FakeServer server;
  server.allocBuffer(1, 16, 1, 44100);
  std::vector<Written> written;
  int                  cleanPackets = 0;
  for (int iteration = 0; iteration < 20000; ++iteration)
  {
    bool         clean = false;
    Packet       p(fuzz.message(written, clean));
    OSCArgReader r = p.reader();
    if (clean) ++cleanPackets;

    std::size_t k = 0;
    for (; r.argsRemain(); ++k)
    {
      // Untagged packets hold an argument per four bytes, so size / 4 is added to the number
      // written. Going past that sum means that a read did not move on.
      ASSERT_LE(k, written.size() + p.size / 4) << "the reader does not advance";
      const std::size_t before = r.argumentIndex();
      const char        tag = r.nextTag();
      if (clean)
      {
        ASSERT_EQ(tag, written[k].tag) << iteration;
      }
      switch (fuzz.uniform(0, 3))
      {
      case 0:
      {
        const std::int32_t v = r.geti(-1);
        if (clean)
        {
          ASSERT_EQ(v, expectedInt(written[k], -1)) << iteration << " argument " << k;
        }
        break;
      }
      case 1:
      {
        const float v = r.getf(-1.f);
        if (clean)
        {
          ASSERT_TRUE(sameFloat(v, expectedFloat(written[k], -1.f))) << iteration << " argument " << k;
        }
        break;
      }
      case 2:
      {
        const std::size_t size = r.blobSize();
        if (clean)
        {
          // Only 'b' and 'm' offer raw bytes; 'c' also has four bytes of data but reports 0.
          const std::size_t expected = tag == 'm' ? 4 : tag == 'b' ? written[k].blob.size() : 0;
          ASSERT_EQ(size, expected) << iteration;
        }
        if (size > 0)
        {
          // The block has exactly the announced size, so the address sanitizer sees a copy that
          // goes past it.
          std::unique_ptr<char[]> out(new char[size]);
          ASSERT_TRUE(r.getBlob(out.get(), size));
          if (clean && tag == 'b')
          {
            ASSERT_EQ(std::memcmp(out.get(), written[k].blob.data(), size), 0);
          }
        }
        else
          r.skip();
        break;
      }
      default:
        r.skip();
        break;
      }
      // Whatever the way of reading, exactly one tag is used up each time. Untagged packets are
      // left out of this check.
      if (r.hasTags())
      {
        ASSERT_EQ(r.argumentIndex(), before + 1);
      }
    }
    if (clean)
    {
      ASSERT_EQ(k, written.size()) << iteration;
    }
    EXPECT_EQ(r.geti(-3), -3);

    // The parameter reader over the same packet: every value is set, nothing
    // is read outside the packet.
    kesmo::client::ParameterSet<std::decay_t<decltype(FuzzParams)>> set(FuzzParams);
    kesmo::test::CoutCapture                                        quiet;
    OSCArgReader                                                    args = p.reader();
    set.setParameterValuesRTImpl<kesmo::client::impl::ParamsFromOSC>(nullptr, "Fuzz", server.world(), args);
    set.constrainParameterValuesRTImpl(nullptr);
    // These ranges hold only after the constraining pass, since a packet can carry other numbers.
    // Min(4) gives the lower end, the power-of-two rounding the upper one.
    ASSERT_GE(set.get<6>(), 4);
    ASSERT_LE(set.get<6>(), 1 << 30);
    ASSERT_TRUE(set.get<3>() == 0 || set.get<3>() == 1);
  }
  // Both kinds were exercised in quantity.
  EXPECT_GT(cleanPackets, 5000);
  EXPECT_LT(cleanPackets, 18000);
}
