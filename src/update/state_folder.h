// The state folder: $XDG_STATE_HOME/qbxmodflash, or $HOME/.local/state/qbxmodflash. It holds
// the rescue images of the journal and the update history, so it must be a folder private to
// this user: it is opened without following a symbolic link in its place, and refused when
// another user owns it or others may write to it, for reading as for writing.
#pragma once

#include <stdint.h>

// Fills `path` with the state folder's path. Returns false (path empty) when neither
// variable names a folder (a relative XDG_STATE_HOME counts as unset) or the path does not
// fit `size`.
bool state_folder_path(char *path, uint32_t size);

// Opens the state folder `folder` (a path state_folder_path gave) to write in it, creating it
// and any missing parent with mode 0700 and syncing each new folder into its parent. Returns
// the descriptor, or -1 with *reason set (a static text).
int open_state_folder(char *folder, const char **reason);

// Opens the existing state folder `folder` to read or remove what it holds; nothing is
// created. Returns the descriptor; or -1 with *reason null when nothing that may be a folder
// stands there (no file, or a file that is neither a folder nor a link); or -1 with *reason
// set (a static text) when it cannot be opened or is no private folder.
int open_existing_state_folder(const char *folder, const char **reason);
