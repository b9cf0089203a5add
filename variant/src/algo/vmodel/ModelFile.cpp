/*
 * Reads and writes model files: a text file of '#' header lines followed by a base64 envelope
 * whose payload is the zlib-compressed bundle text. Reading peels the layers in order: split off
 * the header, base64-decode, open the RSA-sealed AES-128-CBC envelope with the built-in private
 * key, then inflate. Writing runs the same chain backwards: deflate, seal to the built-in
 * certificate's public key, base64-encode, then write through a staging file when the output path
 * uses one. Every failure prints one message to standard error and returns false.
 */
#include "algo/vmodel/ModelFile.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/stringcodec.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/Staging.h"
#include "readdata/io/TempRegistry.h"

// DER-encoded private key and certificate built into the program; openEnvelope and sealEnvelope
// each parse their own copy on every call.
extern const unsigned char kModelKeyDer[];
extern const size_t kModelKeyDerSize;
extern const unsigned char kModelCertDer[];
extern const size_t kModelCertDerSize;

namespace {

// Deleters that let unique_ptr free the OpenSSL objects on every early return.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Largest piece read per read_until call; chunk holds one byte more than this.
constexpr size_t kLineChunk = 4095;
// Output grows by this many bytes per inflate or deflate round.
constexpr size_t kInflateStep = 4096;

void decodeFailed() { std::fputs(ERROR_MESSAGE("Failed to decode model data\n"), stderr); }
void encodeFailed() { std::fputs(ERROR_MESSAGE("Failed to encode model data\n"), stderr); }

// Opens the envelope with the built-in private key; false on any failure.
bool openEnvelope(const std::vector<uint8_t>& env, std::vector<uint8_t>& plain) {
  // Envelope layout is the int32 K, K sealed-key bytes, the IV, then ciphertext; the IV length and
  // block size come from the cipher.
  const EVP_CIPHER* cipher = EVP_aes_128_cbc();
  const size_t ivLength = size_t(EVP_CIPHER_iv_length(cipher));
  const size_t block = size_t(EVP_CIPHER_block_size(cipher));
  if (env.size() < 4) return false;
  int32_t keyLength;
  std::memcpy(&keyLength, env.data(), 4);
  // Checked in 64 bits: a length near INT32_MAX must not wrap the sum.
  if (keyLength < 0 || 4 + uint64_t(keyLength) + ivLength > env.size()) return false;
  const uint8_t* sealedKey = env.data() + 4;
  const uint8_t* iv = sealedKey + keyLength;
  const uint8_t* cipherText = iv + ivLength;
  // Example: a 256-byte sealed key and a 16-byte IV leave env.size() - 276 bytes of ciphertext.
  const size_t cipherLength = env.size() - 4 - size_t(keyLength) - ivLength;
  // Keeps cipherLength + block within int, the length type the EVP calls take.
  if (cipherLength > size_t(INT32_MAX) - block) return false;

  // d2i advances the pointer it is given, so a local copy is passed and kModelKeyDer stays put.
  const unsigned char* der = kModelKeyDer;
  KeyPtr key(d2i_AutoPrivateKey(nullptr, &der, long(kModelKeyDerSize)));
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  if (!key || !ctx) return false;
  // Recovers the AES key by RSA-decrypting the sealed key, then sets up decryption with the IV.
  if (EVP_OpenInit(ctx.get(), cipher, sealedKey, keyLength, iv, key.get()) != 1) return false;
  // One extra block gives EVP_OpenFinal room for the last block.
  plain.resize(cipherLength + block);
  int n = 0, last = 0;
  if (EVP_DecryptUpdate(ctx.get(), plain.data(), &n, cipherText, int(cipherLength)) != 1) return false;
  if (EVP_OpenFinal(ctx.get(), plain.data() + n, &last) != 1) return false;
  // Cuts the buffer to the bytes actually produced once the padding is stripped.
  plain.resize(size_t(n) + size_t(last));
  return true;
}

bool inflateText(const std::vector<uint8_t>& in, std::string& out) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = uInt(in.size());
  std::string text;
  int rc;
  do {
    size_t have = text.size();
    text.resize(have + kInflateStep);
    zs.next_out = reinterpret_cast<Bytef*>(text.data() + have);
    zs.avail_out = uInt(kInflateStep);
    rc = inflate(&zs, Z_NO_FLUSH);
    text.resize(have + kInflateStep - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return false;
  out = std::move(text);
  return true;
}

// Appends to `out` rather than replacing it; the caller passes an empty vector.
bool deflateText(const std::string& in, std::vector<uint8_t>& out) {
  z_stream zs{};
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  int rc;
  do {
    size_t have = out.size();
    out.resize(have + kInflateStep);
    zs.next_out = out.data() + have;
    zs.avail_out = uInt(kInflateStep);
    // Z_FINISH is given on every round; Z_OK means output is still pending and needs more room.
    rc = deflate(&zs, Z_FINISH);
    out.resize(have + kInflateStep - zs.avail_out);
  } while (rc == Z_OK);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

// Seals `plain` to the built-in certificate's public key.
bool sealEnvelope(const std::vector<uint8_t>& plain, std::vector<uint8_t>& env) {
  const EVP_CIPHER* cipher = EVP_aes_128_cbc();
  const size_t ivLength = size_t(EVP_CIPHER_iv_length(cipher));
  const size_t block = size_t(EVP_CIPHER_block_size(cipher));
  const unsigned char* der = kModelCertDer;
  CertPtr cert(d2i_X509(nullptr, &der, long(kModelCertDerSize)));
  if (!cert) return false;
  KeyPtr key(X509_get_pubkey(cert.get()));
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  if (!key || !ctx || plain.size() > size_t(INT32_MAX) - block) return false;
  // The sealed key takes K bytes, the public key's size, and K is stored as the little-endian
  // prefix.
  const int32_t keySize = EVP_PKEY_get_size(key.get());
  if (keySize <= 0) return false;
  env.assign(4 + size_t(keySize) + ivLength + plain.size() + block, 0);
  std::memcpy(env.data(), &keySize, 4);
  unsigned char* sealedKey = env.data() + 4;
  unsigned char* iv = sealedKey + keySize;
  unsigned char* cipherText = iv + ivLength;
  int sealedLength = 0;
  EVP_PKEY* keys[1] = {key.get()};
  // Picks a random AES key and IV, writes the IV, and RSA-encrypts the key into sealedKey.
  if (EVP_SealInit(ctx.get(), cipher, &sealedKey, &sealedLength, iv, keys, 1) != 1) return false;
  int n = 0, last = 0;
  if (EVP_EncryptUpdate(ctx.get(), cipherText, &n, plain.data(), int(plain.size())) != 1) return false;
  if (EVP_SealFinal(ctx.get(), cipherText + n, &last) != 1) return false;
  env.resize(4 + size_t(keySize) + ivLength + size_t(n) + size_t(last));
  return true;
}

}  // namespace

// `header` is appended to, not cleared; `body` is replaced only on success.
bool readModelFile(const std::string& path, std::string& header, std::string& body) {
  std::unique_ptr<IOHandle> in(IOHandle::open(path.c_str(), "r"));
  if (!in) {
    std::fputs(ERROR_MESSAGE("Failed to open model file %s: %s\n", path.c_str(), std::strerror(errno)), stderr);
    return false;
  }
  std::string text;
  char chunk[kLineChunk + 1];
  // A line longer than one chunk arrives in pieces: the piece that ends a
  // line decides where the next one starts.
  bool lineStart = true, inHeader = false;
  for (;;) {
    int64_t n = in->read_until(chunk, kLineChunk, '\n');
    if (n < 0) {
      std::fputs(ERROR_MESSAGE("Failed to read model file %s: %s\n", path.c_str(), in->errorText()), stderr);
      return false;
    }
    if (n == 0) break;
    // Only lines before the first body byte can be header. Example: "#a\n#b\nXYZ\n#c" gives header
    // "#a\n#b\n" and text "XYZ\n#c".
    if (lineStart) inHeader = chunk[0] == '#' && text.empty();
    (inHeader ? header : text).append(chunk, size_t(n));
    // A piece that does not end in '\n' is the middle of a long line, so the next piece continues
    // it.
    lineStart = chunk[n - 1] == '\n';
  }
  in->close();
  in.reset();

  std::vector<uint8_t> env;
  int64_t decoded = base64Decode(text, env);
  // When base64 decoding yields no bytes, the raw text itself is tried as the envelope.
  if (decoded > 0) {
    env.resize(size_t(decoded));
  } else {
    env.assign(text.begin(), text.end());
  }
  std::vector<uint8_t> plain;
  if (!openEnvelope(env, plain) || !inflateText(plain, body)) {
    decodeFailed();
    return false;
  }
  return true;
}

bool writeModelFile(const std::string& path, const std::string& header, const std::string& body) {
  std::vector<uint8_t> packed, env;
  if (!deflateText(body, packed) || !sealEnvelope(packed, env)) {
    encodeFailed();
    return false;
  }
  // The whole envelope is base64-encoded into one text that follows the header.
  std::string text = base64Encode(env.data(), env.size(), false);

  // Written under a staging name and renamed once whole, so that a failed
  // write never leaves a truncated bundle under the model's name.
  const bool staged = stagesOutput(path);
  const std::string target = staged ? makeStagingFile(path) : path;
  // An empty staging name leaves `out` null, so it is reported as a failure to create the file.
  std::unique_ptr<IOHandle> out(target.empty() ? nullptr : IOHandle::open(target.c_str(), "w"));
  if (!out) {
    // Saved first, because removeTempFile may overwrite errno.
    int err = errno;
    if (staged && !target.empty()) removeTempFile(target);
    std::fputs(ERROR_MESSAGE("Failed to create model file %s: %s\n", path.c_str(), std::strerror(err)), stderr);
    return false;
  }
  // Zero-length pieces count as written without calling write.
  auto put = [&](const char* p, size_t n) { return n == 0 || out->write(p, n) == int64_t(n); };
  bool ok = put(header.data(), header.size());
  if (ok && !header.empty() && header.back() != '\n') ok = put("\n", 1);
  ok = ok && put(text.data(), text.size());
  ok = ok && out->flush() == 0;
  // Keeps the first error's text; a later close failure replaces it only when nothing failed
  // before.
  std::string why = ok ? "" : out->errorText();
  if (out->close() != 0 && ok) {
    ok = false;
    why = out->errorText();
  }
  out.reset();
  // The staging file is committed under the model's name only after flush and close have both
  // succeeded.
  if (ok && staged && commitStagingFile(target, path) != 0) {
    ok = false;
    why = std::strerror(errno);
  }
  if (!ok) {
    // Any failure removes the staging file, so nothing partial stays behind under the staging
    // name.
    if (staged) removeTempFile(target);
    std::fputs(ERROR_MESSAGE("Failed to write to model file %s: %s\n", path.c_str(), why.c_str()), stderr);
    return false;
  }
  return true;
}

std::string modelFileHeader() {
  char date[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // %F gives the local date as YYYY-MM-DD.
  std::strftime(date, sizeof date, "%F", &local);
  return std::string("##Created on ") + date + " by Varqolin Inc\n";
}
