// The service's own log: warnings and errors, to standard error and, once a
// file is set, to that file as well (on Windows there is no console to read).
// The file is rotated at a size limit, keeping a few old ones beside it; the
// network's lines (refused requests, the server's complaints about
// connections) go to a file and rotation of their own.
// Callers never pass a token or other secret; what looks like a Square token
// is masked anyway before anything is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirevo::log {

inline constexpr std::uintmax_t DEFAULT_ROTATE_BYTES = 1024 * 1024;
inline constexpr int DEFAULT_KEPT_FILES = 3;

enum class Level { warning, error };

// From now on every line also goes to `file` (made if missing, mode 0600 off
// Windows). When a line would take the file past `rotate_bytes`, the file
// becomes FILE.1 (FILE.1 becomes FILE.2 and so on; past `kept` the oldest
// goes) and a new one is started. A file that cannot be opened or rotated
// leaves standard error as the only output; that is said there once.
// The network's lines go to a file of their own beside it
// (network_log_path), rotated the same way but apart, so that a flood of
// them never pushes the kitchen's own warnings out.
void to_file(const std::filesystem::path& file, std::uintmax_t rotate_bytes = DEFAULT_ROTATE_BYTES,
             int kept = DEFAULT_KEPT_FILES);
// "mirevo.log" -> "mirevo-network.log", in the same folder.
[[nodiscard]] std::filesystem::path network_log_path(const std::filesystem::path& file);
// Back to standard error alone (tests).
void stop_file();

void write(Level level, std::string_view message);
// To the file alone, for a message the caller has already shown its own way
// (the error box, a start-up failure on standard error).
void write_to_file(Level level, std::string_view message);
// A line about the network's clients (refused requests, connection faults):
// standard error and the network file.
void write_network(Level level, std::string_view message);
inline void warning(std::string_view message) { write(Level::warning, message); }
inline void error(std::string_view message) { write(Level::error, message); }

// The message with every text that looks like a Square access, refresh or
// application secret token replaced by "[redacted]".
[[nodiscard]] std::string mask_secrets(std::string_view message);

}  // namespace mirevo::log
