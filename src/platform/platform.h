// What the service needs from the operating system, one header for every
// platform; platform_win.cpp and platform_posix.cpp hold the two halves.
#pragma once

namespace mirevo::platform {}  // namespace mirevo::platform
