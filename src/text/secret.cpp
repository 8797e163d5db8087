#include "text/secret.h"

#include <cstring>

namespace mirevo::text {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data == nullptr || size == 0) return;
#if defined(_WIN32)
  // No explicit_bzero in MinGW: stores through a volatile pointer are kept.
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
#else
  explicit_bzero(data, size);
#endif
}

void secure_wipe(std::string& text) noexcept {
  // Growing to the capacity never reallocates, and makes every byte of the
  // buffer the string's own to overwrite (a shorter value may have left an
  // older, longer one behind it).
  text.resize(text.capacity());
  secure_wipe(text.data(), text.size());
  text.clear();
}

}  // namespace mirevo::text
