// The native tests' digest, through OpenSSL's libcrypto.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core_process/file_digest.hpp"
#include "file_digest_by_path.hpp"
#include "platform/scope_exit.hpp"

namespace lumenwick {

// Feeds the file block by block into a SHA-256 context, so memory use does not grow with its size,
// and returns the lowercase hex digest, or an empty string once a step fails.
std::string file_digest_hex(const std::string& path) {
  // c_str() ends at the first NUL for open, so such a path would name a different file.
  if (path.find('\0') != std::string::npos) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ScopeExit close_file([fd] { ::close(fd); });
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  unsigned char block[DIGEST_BLOCK_SIZE];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // A directory ends here: it opens read-only, but reading it fails.
      return {};
    }
    if (EVP_DigestUpdate(ctx.get(), block, static_cast<std::size_t>(n)) != 1) return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return {};
  return to_lower_hex(digest, size);
}

}  // namespace lumenwick
