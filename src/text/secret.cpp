#include "text/secret.h"

#include "platform/platform.h"

namespace mirevo::text {

void secure_wipe(void* data, std::size_t size) noexcept { platform::wipe(data, size); }

void secure_wipe(std::string& text) noexcept {
  // Growing to the capacity never reallocates, and makes every byte of the
  // buffer the string's own to overwrite (a shorter value may have left an
  // older, longer one behind it).
  text.resize(text.capacity());
  secure_wipe(text.data(), text.size());
  text.clear();
}

}  // namespace mirevo::text
