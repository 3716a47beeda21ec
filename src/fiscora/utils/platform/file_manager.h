#pragma once
// Opening files, folders and web addresses with the system's default program,
// showing a file in the file manager and hiding the folders of encrypted mail
// downloads. Nothing here throws: failures are logged and answered false.
// Child programs get an argument vector and absolute paths, so a file name can
// never become an option or a command.
#include <filesystem>
#include <string>

namespace fiscora::platform {

// Opens a file or folder with its default program (the shell's "open" action
// on Windows, `open` on macOS, `xdg-open` elsewhere) and waits for the opener.
// False after logging "Failed to open file/folder <path>: <error>".
bool open_file(const std::filesystem::path& path);

// Opens an http or https address in the default web browser; any other
// address is refused (false) so that no local file or program is started.
bool open_url(const std::string& address);

// Shows `path` in the file manager: selected in Explorer, revealed in Finder,
// its folder opened elsewhere. False without doing anything when the path does
// not exist; false after logging "Failed to show in file manager ..." on failure.
bool show_in_file_manager(const std::filesystem::path& path);

// Hides `folder` (`attrib +h` on Windows, `chflags hidden` on macOS; nothing
// elsewhere). A failure is logged and printed as "Error hiding folder ...".
void hide_email_folder(const std::filesystem::path& folder);

}  // namespace fiscora::platform
