// Files the system writes are written whole: built in memory, written to a
// temporary file in the same folder with the final mode, then renamed over
// the old one. Readers never see a half-written file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

// mode is the final mode (0600 for anything holding a secret). With durable,
// the file and its folder are fsynced (use it below /jffs). 0 or -1.
int write_file(const std::string &path, std::string_view content, mode_t mode = 0644,
               bool durable = false);
int append_file(const std::string &path, std::string_view content);
std::optional<std::string> read_file(const std::string &path);
// mkdir -p with that mode for the last component; 0 or -1.
int make_dirs(const std::string &path, mode_t mode = 0755);
