// Model files: what we write opens with openssl and Python alone, what
// scripts/seal-model seals opens here, and damaged envelopes fail cleanly.
#include "algo/vmodel/ModelFile.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>

#include "base/stringcodec.h"
#include "testutil.h"

using namespace testutil;

namespace {

// The key folder, the sealing script and the Python envelope helper are all found from one root,
// the folder two levels above the test data.
const std::string kSource = std::string(VQ_TEST_DATA) + "/../..";
const std::string kKeys = kSource + "/src/algo/vmodel/keys";
const std::string kSealModel = kSource + "/../scripts/seal-model";
const std::string kEnvelopePy = kSource + "/test/algo/vmodel/model_envelope.py";

// A bundle-shaped text with bytes that survive no careless codec: quotes,
// escapes, non-ASCII text and a body longer than one inflate step.
std::string sampleJson() {
  // This is the 9000-byte value of SNP_model.
  std::string models(9000, 'x');
  // Each index steps 7919 places around the alphabet, so the letters vary instead of repeating one
  // byte: i=0 gives 'a', i=1 gives 'p' (7919 % 26 = 15), i=2 gives 'e'.
  for (size_t i = 0; i < models.size(); ++i) models[i] = char('a' + (i * 7919) % 26);
  return R"({"model_ID":"m-\u00e9\"1","algo_name":"Germalyx","algo_param":"--a 1","SNP_model":")" + models +
         R"(","INDEL_model":"tree\nversion=v4","model_version":20220301})";
}

// Holds the result of one read together with everything that read printed to stderr.
struct Captured {
  bool ok;
  std::string err;
};

// Capture has to start before readModelFile and be collected after it, so failure messages land in
// err instead of the test log.
Captured readCapturingStderr(const std::string& path, std::string& header, std::string& body) {
  testing::internal::CaptureStderr();
  bool ok = readModelFile(path, header, body);
  return {ok, testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(ModelFile, WrittenTextReadsBackIdenticalAndEachWriteIsFresh) {
  TempDir dir;
  const std::string json = sampleJson();
  // One header lacks its final newline; the other file gets an empty header.
  ASSERT_TRUE(writeModelFile(dir / "a.model", "##Created on today", json));
  ASSERT_TRUE(writeModelFile(dir / "b.model", "", json));
  const std::string a = readFile(dir / "a.model");
  // The header gets its missing newline; the body is 64-column base64.
  ASSERT_EQ(a.rfind("##Created on today\n", 0), 0u);
  // Every line after the header, including the last short one, holds at most 64 base64 characters.
  for (const std::string& l : lines(a.substr(a.find('\n') + 1))) EXPECT_LE(l.size(), 64u);
  // With an empty header no '#' line is written, and the file begins directly with base64.
  EXPECT_EQ(readFile(dir / "b.model").substr(0, 1) == "#", false);
  // Fresh key and IV: the same text never seals to the same bytes.
  EXPECT_NE(a.substr(a.find('\n') + 1), readFile(dir / "b.model"));

  for (const char* name : {"a.model", "b.model"}) {
    std::string header, body;
    ASSERT_TRUE(readModelFile(dir / name, header, body)) << name;
    EXPECT_EQ(body, json) << name;
    // The header comes back with the newline the writer added; an empty header stays empty.
    EXPECT_EQ(header, std::string(name) == "a.model" ? "##Created on today\n" : "") << name;
  }
}

TEST(ModelFile, HeaderLinesAfterTheBodyStartAreBodyAndOneLongLineReads) {
  TempDir dir;
  const std::string json = sampleJson();
  ASSERT_TRUE(writeModelFile(dir / "m.model", "#one\n#two\n", json));
  std::string text = readFile(dir / "m.model");
  // This is the base64 part only: the file minus its two header lines.
  std::string body = text.substr(std::strlen("#one\n#two\n"));
  std::string oneLine;
  // Dropping every newline puts the whole base64 body on one line, with no 64-column breaks.
  for (char c : body)
    if (c != '\n') oneLine += c;
  // Only the first header line is kept, so the reader must take the header from the leading '#'
  // lines alone.
  writeFile(dir / "long.model", "#one\n" + oneLine);
  std::string header, out;
  ASSERT_TRUE(readModelFile(dir / "long.model", header, out));
  EXPECT_EQ(header, "#one\n");
  EXPECT_EQ(out, json);

  // A '#' line inside the body is body text and breaks the decoding.
  writeFile(dir / "hash.model", body.substr(0, 65) + "#two\n" + body.substr(65));
  // The header is cleared so the empty check below reflects this read only.
  header.clear();
  // The file now opens with base64, so no header is taken. The inserted "#two" follows the first
  // 64-column line and its newline, the first 65 bytes.
  Captured c = readCapturingStderr(dir / "hash.model", header, out);
  EXPECT_FALSE(c.ok);
  EXPECT_TRUE(header.empty());
}

TEST(ModelFile, OpensWithOpensslAndPythonAlone) {
  if (!haveTool("openssl")) GTEST_SKIP() << "openssl is not installed";
  TempDir dir;
  const std::string json = sampleJson();
  ASSERT_TRUE(writeModelFile(dir / "m.model", modelFileHeader(), json));
  // The Python helper opens the envelope with model-key.der from the source keys folder, without
  // using this program's reader.
  ToolRun r = runTool("/usr/bin/python3 " + quote(kEnvelopePy) + " open " + quote(dir / "m.model") + " " +
                      quote(kKeys + "/model-key.der"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, json);
}

TEST(ModelFile, BundleSealedByTheScriptOpens) {
  if (!haveTool("openssl")) GTEST_SKIP() << "openssl is not installed";
  TempDir dir;
  const std::string json = sampleJson();
  writeFile(dir / "bundle.json", json);
  // The script seals a plain JSON file; the reader must accept its output and the header it
  // writes.
  ToolRun r = runTool(quote(kSealModel) + " " + quote(dir / "bundle.json") + " " + quote(dir / "m.model"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string header, body;
  ASSERT_TRUE(readModelFile(dir / "m.model", header, body));
  EXPECT_EQ(body, json);
  EXPECT_EQ(header.rfind("##Created on ", 0), 0u);
}

// Each damage must give the one message, without reading outside the
// envelope (the sanitizer build runs this too).
TEST(ModelFile, DamagedEnvelopesFailToDecode) {
  if (!haveTool("openssl")) GTEST_SKIP() << "openssl is not installed";
  TempDir dir;
  // An empty header makes the whole file base64, so it decodes straight into envelope bytes.
  ASSERT_TRUE(writeModelFile(dir / "good.model", "", sampleJson()));
  std::vector<uint8_t> env;
  const std::string good = readFile(dir / "good.model");
  // The decoded byte count trims the vector to the envelope's real size.
  env.resize(size_t(base64Decode(good, env)));
  // The damages below use fixed offsets. Byte 40 and the 4+256+16 = 276 cut both have to fall
  // inside the envelope.
  ASSERT_GT(env.size(), 300u);

  using Damage = std::function<void(std::vector<uint8_t>&)>;
  // The cases treat the envelope as a 4-byte key length, a 256-byte sealed key, a 16-byte IV, then
  // ciphertext. setLength overwrites the length in host byte order.
  auto setLength = [](int32_t k) { return [k](std::vector<uint8_t>& e) { std::memcpy(e.data(), &k, 4); }; };
  const std::vector<std::pair<std::string, Damage>> cases = {
      {"negative key length", setLength(-1)},
      {"key length past the end", setLength(int32_t(1) << 30)},
      {"largest key length", setLength(INT32_MAX)},
      {"key length of a shorter key", setLength(128)},
      {"no room for the IV", [](std::vector<uint8_t>& e) { e.resize(4 + 256 + 8); }},
      {"only a length", [](std::vector<uint8_t>& e) { e.resize(3); }},
      {"cut ciphertext", [](std::vector<uint8_t>& e) { e.resize(e.size() - 5); }},
      {"no ciphertext", [](std::vector<uint8_t>& e) { e.resize(4 + 256 + 16); }},
      {"changed sealed key", [](std::vector<uint8_t>& e) { e[40] ^= 0x55; }},
  };
  // Each damage starts from a fresh copy of the good envelope.
  for (const auto& [what, damage] : cases) {
    std::vector<uint8_t> bad = env;
    damage(bad);
    // Passing false gives line-broken base64, the same layout the writer produces.
    writeFile(dir / "bad.model", base64Encode(bad.data(), bad.size(), false));
    std::string header, body;
    Captured c = readCapturingStderr(dir / "bad.model", header, body);
    EXPECT_FALSE(c.ok) << what;
    EXPECT_NE(c.err.find("Failed to decode model data"), std::string::npos) << what << ": " << c.err;
  }

  // A zlib stream cut short, sealed properly.
  ToolRun r = runTool("/usr/bin/python3 " + quote(kEnvelopePy) + " cut-zlib " + quote(dir / "good.model") + " " +
                      quote(kKeys + "/model-key.der") + " " + quote(dir / "cut.model"));
  ASSERT_EQ(r.status, 0) << r.err;
  // A bundle sealed to another key pair.
  r = runTool("cd " + quote(dir.path()) +
              " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -subj /CN=other -outform DER -out other.der"
              " && echo '{}' > b.json && MODEL_CERT=other.der " + quote(kSealModel) + " b.json other.model");
  // The other key pair is a throwaway self-signed DER certificate, passed to the script through
  // MODEL_CERT.
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"cut.model", "other.model"}) {
    std::string header, body;
    Captured c = readCapturingStderr(dir / name, header, body);
    EXPECT_FALSE(c.ok) << name;
    EXPECT_NE(c.err.find("Failed to decode model data"), std::string::npos) << name << ": " << c.err;
  }
}

TEST(ModelFile, FileFailuresNameTheFile) {
  TempDir dir;
  std::string header, body;
  // Each failure message has to carry the full path that failed.
  Captured c = readCapturingStderr(dir / "absent.model", header, body);
  EXPECT_FALSE(c.ok);
  EXPECT_NE(c.err.find("Failed to open model file " + (dir / "absent.model")), std::string::npos) << c.err;

  testing::internal::CaptureStderr();
  // The parent folders do not exist, so creation fails before any byte is written.
  EXPECT_FALSE(writeModelFile(dir / "no/such/dir.model", "", "{}"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to create model file " + (dir / "no/such/dir.model")), std::string::npos) << err;

  // A full device: the write fails, is reported, and leaves no file.
  if (exists("/dev/full")) {
    testing::internal::CaptureStderr();
    // Writes to /dev/full fail for lack of space, which exercises the write-error path instead of
    // the open-error path.
    EXPECT_FALSE(writeModelFile("/dev/full", "", sampleJson()));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to write to model file /dev/full"), std::string::npos) << err;
  }
}

// A write cut short by the file-size limit fails, naming the file, and
// leaves nothing under the model's name (nor a staging file).
TEST(ModelFile, ShortWriteLeavesNoFile) {
  TempDir dir;
  // The xorshift digits are close to random at 4 bits each: 200000 digits carry about 100000
  // bytes. However the body is compressed, it stays far above the 16384-byte limit.
  std::string json = "{\"SNP_model\":\"";
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 200000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    json += "0123456789abcdef"[x & 15];
  }
  json += "\"}";
  const std::string path = dir / "big.model";
  // The child process alone takes the limit and the ignored signal, so the parent can still write
  // the full file afterwards.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // With SIGXFSZ ignored, going past the limit becomes a failed write instead of killing the
    // child.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{16384, 16384};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::freopen("/dev/null", "w", stderr);
    // The status is inverted: 0 means the write failed, as it should. _exit skips the test
    // framework's teardown in the child.
    _exit(writeModelFile(path, "", json) ? 1 : 0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail";
  // An empty listing shows neither the model file nor any staging file survived.
  EXPECT_EQ(listing(dir.path()), std::set<std::string>{});
  // Without the limit the same text is written whole.
  ASSERT_TRUE(writeModelFile(path, "", json));
  std::string header, body;
  ASSERT_TRUE(readModelFile(path, header, body));
  EXPECT_EQ(body, json);
}

TEST(StringCodec, JoinAndBase64) {
  // A leading empty element adds no separator, but empty elements in the middle or at the end keep
  // theirs.
  EXPECT_EQ(joinStrings({"", "b"}, ','), "b");
  EXPECT_EQ(joinStrings({"a", "", "b"}, ','), "a,,b");
  EXPECT_EQ(joinStrings({"a", ""}, ','), "a,");
  // Formatted text is appended whole, however long.
  std::string text = "x";
  // The formatted text is 303 characters, longer than any short fixed buffer.
  appendFormat(text, "%d-%s", 7, std::string(300, 'y').c_str());
  EXPECT_EQ(text, "x7-" + std::string(300, 'y'));
  const std::string bytes(48, 'z');
  const std::string lined = base64Encode(bytes.data(), bytes.size(), false);
  // 48 bytes encode to exactly 64 base64 characters. With false a newline follows, making 65.
  EXPECT_EQ(lined.size(), 65u);
  EXPECT_EQ(lined.back(), '\n');
  EXPECT_EQ(base64Encode(bytes.data(), bytes.size(), true), lined.substr(0, 64));
  EXPECT_EQ(base64Encode("", 0, false), "");
  // Decoding works both with and without the trailing newline.
  for (const std::string& text : {lined, lined.substr(0, 64)}) {
    std::vector<uint8_t> out;
    int64_t n = base64Decode(text, out);
    ASSERT_EQ(n, 48);
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), bytes);
  }
  std::vector<uint8_t> out;
  EXPECT_LE(base64Decode("", out), 0);
}
