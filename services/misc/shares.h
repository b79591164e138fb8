// Checks shared by the SMB and FTP servers for the fields of the sharing
// lists. Labels name a section of smb.conf and a folder in each FTP home,
// so none may leave its place: no '/', no "..", no brackets or quotes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

bool valid_share_label(std::string_view v);
// An absolute path without a ".." component, quote or control byte.
bool valid_share_mountpoint(std::string_view v);
// The share's folder below its mount point: "" or one folder name, a
// leading '/' dropped; nullopt when it is refused.
std::optional<std::string> share_subdir(std::string_view v);
