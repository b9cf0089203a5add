// Model files: one model bundle (a JSON object) sealed to the program's
// built-in key pair.
//
//   std::string header, json;
//   if (!readModelFile(path, header, json)) ...;   // message already printed
//   writeModelFile(path, "##Created on ...\n", json);
//
// The file is text: '#' header lines, then base64 of the envelope
//   int32 K (little-endian) | RSA-sealed AES-128 key (K bytes) | IV (16) | AES-128-CBC ciphertext
// whose plaintext is a zlib stream of the JSON text.  The envelope only hides
// the bundle: any file sealed to the built-in certificate opens, and
// scripts/seal-model seals one with openssl and Python alone.
#pragma once

#include <string>

// Appends the header lines to `header` and leaves the JSON text in `body`.
// On failure prints one message to standard error and returns false; never
// throws.
bool readModelFile(const std::string& path, std::string& header, std::string& body);

// Writes `header` (a '\n' added when it lacks its last one), then the sealed
// `body` in base64 lines of 64 characters.  The file appears under its name
// only when complete.  On failure prints one message and returns false.
bool writeModelFile(const std::string& path, const std::string& header, const std::string& body);

// The header line the program's writers put on their bundles (local date).
std::string modelFileHeader();
