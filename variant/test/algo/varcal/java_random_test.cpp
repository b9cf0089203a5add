// The seeded generator against the JDK's java.util.Random: a small Java
// program prints the first draws of every kind for a few seeds, and ours
// must print the same numbers bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "algo/varcal/JavaRandom.h"
#include "testutil.h"

using namespace testutil;

namespace {

constexpr int kDraws = 10000;
const int64_t kSeeds[] = {0, -1, 47382911};
const int32_t kBounds[] = {1, 2, 3, 7, 10, 64, 100, 1000, 1 << 20, 1000000007, 2147483647};

// Every kind of draw, in the order the Java program prints them; doubles as
// their raw bits.  Each kind starts from a freshly seeded generator and ends
// with one nextInt(), which shows that the steps consumed agree.
std::string ourDraws() {
  std::string out;
  char line[64];
  auto emit = [&](const char* kind, int64_t seed, const std::function<void(JavaUtil::Random&)>& draw) {
    JavaUtil::Random r(seed);
    std::snprintf(line, sizeof line, "# %s %lld\n", kind, (long long)seed);
    out += line;
    for (int i = 0; i < kDraws; ++i) draw(r);
    std::snprintf(line, sizeof line, "after %d\n", r.nextInt());
    out += line;
  };
  auto bits = [](double d) {
    int64_t b;
    std::memcpy(&b, &d, sizeof b);
    return (long long)b;
  };
  for (int64_t seed : kSeeds) {
    for (int32_t n : kBounds)
      emit(("nextInt(" + std::to_string(n) + ")").c_str(), seed, [&](JavaUtil::Random& r) {
        std::snprintf(line, sizeof line, "%d\n", r.nextInt(n));
        out += line;
      });
    emit("nextInt", seed, [&](JavaUtil::Random& r) {
      std::snprintf(line, sizeof line, "%d\n", r.nextInt());
      out += line;
    });
    emit("nextLong", seed, [&](JavaUtil::Random& r) {
      std::snprintf(line, sizeof line, "%lld\n", (long long)r.nextLong());
      out += line;
    });
    emit("nextDouble", seed, [&](JavaUtil::Random& r) {
      std::snprintf(line, sizeof line, "%lld\n", bits(r.nextDouble()));
      out += line;
    });
    emit("nextBoolean", seed, [&](JavaUtil::Random& r) { out += r.nextBoolean() ? "true\n" : "false\n"; });
    emit("nextGaussian", seed, [&](JavaUtil::Random& r) {
      std::snprintf(line, sizeof line, "%lld\n", bits(r.nextGaussian()));
      out += line;
    });
  }
  return out;
}

const char* kJavaProgram = R"java(
import java.util.Random;
public class Draws {
  interface Draw { String next(Random r); }
  static StringBuilder out = new StringBuilder();
  static void emit(String kind, long seed, Draw d) {
    Random r = new Random(seed);
    out.append("# ").append(kind).append(' ').append(seed).append('\n');
    for (int i = 0; i < 10000; ++i) out.append(d.next(r)).append('\n');
    out.append("after ").append(r.nextInt()).append('\n');
  }
  public static void main(String[] args) {
    long[] seeds = {0L, -1L, 47382911L};
    int[] bounds = {1, 2, 3, 7, 10, 64, 100, 1000, 1 << 20, 1000000007, 2147483647};
    for (long seed : seeds) {
      for (int n : bounds) emit("nextInt(" + n + ")", seed, r -> Integer.toString(r.nextInt(n)));
      emit("nextInt", seed, r -> Integer.toString(r.nextInt()));
      emit("nextLong", seed, r -> Long.toString(r.nextLong()));
      emit("nextDouble", seed, r -> Long.toString(Double.doubleToRawLongBits(r.nextDouble())));
      emit("nextBoolean", seed, r -> Boolean.toString(r.nextBoolean()));
      emit("nextGaussian", seed, r -> Long.toString(Double.doubleToRawLongBits(r.nextGaussian())));
    }
    System.out.print(out);
  }
}
)java";

}  // namespace

TEST(JavaRandom, DrawsEqualThoseOfTheJdk) {
  if (!haveTool("javac") || !haveTool("java")) GTEST_SKIP() << "javac or java is absent: no JDK to compare with";
  TempDir dir;
  writeFile(dir / "Draws.java", kJavaProgram);
  int status = 0;
  const std::string built = shell("cd " + quote(dir.path()) + " && javac Draws.java 2>&1", &status);
  ASSERT_EQ(status, 0) << built;
  const std::string java = shell("cd " + quote(dir.path()) + " && java -Xshare:auto Draws", &status);
  ASSERT_EQ(status, 0);
  const std::string ours = ourDraws();
  ASSERT_EQ(lines(java).size(), lines(ours).size());
  // The first differing line names the kind and seed above it.
  const auto a = lines(java), b = lines(ours);
  std::string section;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i][0] == '#') section = a[i];
    ASSERT_EQ(b[i], a[i]) << section << ", line " << i;
  }
}

// Steps each operation consumes, counted on the state: callers interleave
// draws on one generator and rely on these counts.
TEST(JavaRandom, StepCounts) {
  auto steps = [](JavaUtil::Random before, const JavaUtil::Random& after) {
    for (int n = 0; n < 100; ++n) {
      if (before.seed == after.seed) return n;
      before.next(32);
    }
    return -1;
  };
  struct Case {
    const char* what;
    std::function<void(JavaUtil::Random&)> op;
    int steps;
  } cases[] = {
      {"next(7)", [](JavaUtil::Random& r) { r.next(7); }, 1},
      {"nextInt()", [](JavaUtil::Random& r) { r.nextInt(); }, 1},
      {"nextInt(0)", [](JavaUtil::Random& r) { EXPECT_EQ(r.nextInt(0), 0); }, 1},
      {"nextInt(64)", [](JavaUtil::Random& r) { r.nextInt(64); }, 1},
      {"nextBoolean", [](JavaUtil::Random& r) { r.nextBoolean(); }, 1},
      {"nextLong", [](JavaUtil::Random& r) { r.nextLong(); }, 2},
      {"nextDouble", [](JavaUtil::Random& r) { r.nextDouble(); }, 2},
  };
  for (const Case& c : cases) {
    JavaUtil::Random r(12345);
    const JavaUtil::Random before = r;
    c.op(r);
    EXPECT_EQ(steps(before, r), c.steps) << c.what;
  }
  // Two normal deviates take 4 steps per polar attempt together; the second
  // comes from the cache.
  for (int64_t seed : kSeeds) {
    JavaUtil::Random r(seed);
    const JavaUtil::Random start = r;
    r.nextGaussian();
    const int first = steps(start, r);
    EXPECT_GT(first, 0);
    EXPECT_EQ(first % 4, 0);
    const JavaUtil::Random mid = r;
    r.nextGaussian();
    EXPECT_EQ(r.seed, mid.seed);
  }
}

TEST(JavaRandom, SeedingAndCombinedDraws) {
  EXPECT_EQ(JavaUtil::Random(0).seed, 0x5DEECE66DULL);
  // A 32-bit -1 is sign-extended before the scramble.
  EXPECT_EQ(JavaUtil::Random(int32_t(-1)).seed, (~0ULL ^ 0x5DEECE66DULL) & ((1ULL << 48) - 1));
  JavaUtil::Random a(99), b(99);
  const int64_t hi = a.nextInt(), lo = a.nextInt();
  EXPECT_EQ(b.nextLong(), int64_t((uint64_t(hi) << 32) + uint64_t(lo)));
}
