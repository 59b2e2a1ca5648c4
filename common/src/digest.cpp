/*
 * Computes MD5 and SHA-256 digests through OpenSSL's EVP interface and returns them as lowercase
 * hex text. Memory and file input take the same path over one context: start, then update, then a
 * single finish. A file is fed in chunks, so its size does not decide the memory used. OpenSSL
 * failures are thrown, while a file that cannot be opened or read gives an empty optional.
 */
#include "glintrove/common/digest.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace glintrove::common {

namespace {

constexpr std::size_t READ_CHUNK = std::size_t{64} * 1024;

struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

Context start(DigestKind kind) {
  Context context(EVP_MD_CTX_new());
  const EVP_MD* algorithm = kind == DigestKind::md5 ? EVP_md5() : EVP_sha256();
  if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1) {
    throw std::runtime_error("cannot start a message digest");
  }
  return context;
}

void update(const Context& context, const void* data, std::size_t size) {
  if (EVP_DigestUpdate(context.get(), data, size) != 1) throw std::runtime_error("cannot update a message digest");
}

std::string finish(const Context& context) {
  // Sized for the largest digest OpenSSL has; only the first `length` bytes are filled, 16 for MD5
  // (32 hex digits) and 32 for SHA-256 (64).
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    throw std::runtime_error("cannot finish a message digest");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(std::size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so byte 0x3a becomes "3a".
    text.push_back(HEX[digest[i] >> 4]);
    text.push_back(HEX[digest[i] & 0x0F]);
  }
  return text;
}

}  // namespace

std::string digest_hex(DigestKind kind, std::span<const std::uint8_t> bytes) {
  const Context context = start(kind);
  update(context, bytes.data(), bytes.size());
  return finish(context);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return digest_hex(DigestKind::sha256, bytes); }

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  const Context context = start(DigestKind::sha256);
  std::vector<unsigned char> buffer(READ_CHUNK);
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0) update(context, buffer.data(), n);
    // A short count means either the end or an error, and only ferror tells them apart; without it
    // a failed read would yield the digest of a truncated file.
    if (n < buffer.size()) {
      if (std::ferror(file.get()) != 0) return std::nullopt;
      break;
    }
  }
  return finish(context);
}

}  // namespace glintrove::common
