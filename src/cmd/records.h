// The records of `--output json`: one name for each thing across the commands, and the member lists that each
// command's help shows.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/git/client.h"

namespace ostrel::cmd {

using Members = std::span<const std::string_view>;

/// A webhook: where it is, then the hook itself.
inline constexpr std::string_view kHookMembers[] = {"account", "host",   "repository", "id",         "type",
                                                    "name",    "url",    "active",     "events",     "created_at",
                                                    "updated_at"};
/// A webhook inside its repository's record, which says where it is.
inline constexpr std::string_view kRepoHookMembers[] = {"id",     "type",   "name",       "url",
                                                        "active", "events", "created_at", "updated_at"};
/// A repository of `git list repos`.
inline constexpr std::string_view kRepoMembers[] = {"account",  "host",      "repository", "description",
                                                    "private",  "fork",      "default_branch", "auto_delete_branch",
                                                    "html_url", "clone_url", "ssh_url",    "updated_at",
                                                    "webhooks"};
/// An account of `git accounts`.
inline constexpr std::string_view kAccountMembers[] = {"account", "type", "host", "api_url", "user", "default"};
/// A stack of `kmd list`.
inline constexpr std::string_view kStackMembers[] = {"id",   "name",       "server", "state",           "status",
                                                     "host", "repository", "branch", "webhook_enabled", "tags"};

/// The help paragraph that lists a command's members: "Members of each record of --output json: a, b, c." and,
/// when `nested` names a member, a second sentence for the records inside it. Lines are broken before 100 columns.
std::string membersHelp(Members members, std::string_view nested = "", Members nestedMembers = {});

/// A webhook's own members (kRepoHookMembers).
nlohmann::ordered_json hookRecord(const git::Hook& h);
/// A webhook with the account, host and repository ("owner/name") it was found in (kHookMembers).
nlohmann::ordered_json hookRecord(const git::Client& client, std::string_view repository, const git::Hook& h);

}  // namespace ostrel::cmd
