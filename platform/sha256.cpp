/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call for bytes already in memory and
 * piece by piece for a file, so a large file needs only a fixed buffer. Both paths end in the same
 * hex conversion, so equal content gives equal text either way. A failure of the library, the open
 * or a read gives an absent result, never a partial digest.
 */
#include "platform/sha256.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "platform/file_read.hpp"

namespace quenrith::platform {
namespace {

std::string hex_of(const std::array<unsigned char, EVP_MAX_MD_SIZE>& digest, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(static_cast<std::size_t>(length) * 2);
  // The array has room for the largest digest OpenSSL supports, so only the first `length` bytes
  // count (32 for SHA-256). The high half goes first: 0xba becomes "ba".
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace

std::optional<std::string> sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  return hex_of(digest, length);
}

std::optional<std::string> sha256_file_hex(const std::filesystem::path& file, FinalLink link) {
  auto opened = open_for_reading(file, link);
  if (!opened) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(1 << 20);
  while (true) {
    const ssize_t got = ::read(opened->fd.get(), buffer.data(), buffer.size());
    // A signal that arrives before any data is no failure; the same piece is asked for again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) return std::nullopt;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return std::nullopt;
  return hex_of(digest, length);
}

}  // namespace quenrith::platform
