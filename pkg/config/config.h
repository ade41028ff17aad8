#pragma once
// The configuration file of zum-desktop (networks allowed as proxy targets, the bound
// account and the shared folders of each account) and the process-wide file paths.
// Every reader and writer of the file goes through here; the file is cached and re-read
// only when its modification time or size changed. Safe to call from any thread.
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace config {

// Process-wide paths, from LOCAL_CONFIG_FILE, LOCAL_TOKEN_FILE and LOCAL_SHARE_DIR (an empty
// value counts as unset), else home/.local/config.json, home/.local/token, home/.local-share.
std::string ConfigFile();
std::string TokenFile();
std::string ShareDir();

// The platform base URL ("https://host"), set by the desktop shell before every tunnel start.
std::string BaseURL();
void SetBaseURL(std::string url);

// Binds the computer to a platform user (ignored when empty); claims legacy shares for it.
// Fails when the file cannot be written; the cache then keeps the old binding.
zum::Status BindAccount(std::string_view user);
// Stores the user's display name, trimmed (ignored when then empty). Fails as BindAccount.
zum::Status BindAccountName(std::string_view name);

// "name（user）", the name alone when it equals the user or there is no user, else the user.
std::string AccountLabel();

// The current user's shared folders in order (with the legacy list when it is theirs).
std::vector<std::string> ActiveShares();

// Adds a folder to the current user's shares; answers the user's list after the change.
zum::Result<std::vector<std::string>> AddShare(std::string_view path);
// Removes a folder (which need not exist any more) from the current user's shares.
zum::Result<std::vector<std::string>> RemoveShare(std::string_view path);

// Trimmed, "~" expanded, absolute and cleaned; fails on an empty path.
zum::Result<std::string> NormalizeSharePath(std::string_view path);

std::string CurrentUser();
std::string CurrentName();
// The "allow" list: networks in CIDR notation the tunnel may reach besides loopback.
std::vector<std::string> AllowNetworks();
// True while a legacy share list waits for an owner.
bool SharesSuspended();

// Tests only: reads the paths from the environment again and empties the cache.
void ResetForTest();

}  // namespace config
