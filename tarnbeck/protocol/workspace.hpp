/*
 * Declares the plain value records that workspace messages travel in, plus the base::json
 * descriptions that map them to and from JSON. A workspace list wraps summaries. Create and update
 * requests carry a name and an agent mode. A file listing holds entries for one path, and preview
 * access carries URLs and an expiry. Each record has a json_record overload listing its keys in
 * member order. Every std::optional member is registered with j::defaulted and every other member
 * with j::required. The two enums get json_enum overloads that give each enumerator its lowercase
 * JSON string. Defaulted operator== compares records member by member.
 */
#pragma once

// Workspace records, shared by cloud and local workspaces.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnbeck/base/json_record.hpp"

namespace tarnbeck::protocol {

// One listed workspace; emoji is its only optional member, so it is the only key json_record
// registers as defaulted.
struct WorkspaceSummary {
  std::string id;
  std::string name;
  std::optional<std::string> emoji;
  std::string agent_mode;
  // Time stamps kept as the text they came as; never parsed here.
  std::string created_at;
  std::string updated_at;
  bool operator==(const WorkspaceSummary&) const = default;
};

struct WorkspaceListResponse {
  std::vector<WorkspaceSummary> workspaces;
  bool operator==(const WorkspaceListResponse&) const = default;
};

// Only name is required; agent_mode is optional and registered as defaulted.
struct CreateCloudWorkspaceRequest {
  std::string name;
  std::optional<std::string> agent_mode;
  bool operator==(const CreateCloudWorkspaceRequest&) const = default;
};

// Also read from the page's `patch` argument: json::from_value<UpdateWorkspaceRequest>.
struct UpdateWorkspaceRequest {
  // Both members are optional and defaulted, unlike CreateCloudWorkspaceRequest, whose name is
  // required.
  std::optional<std::string> name;
  std::optional<std::string> agent_mode;
  bool operator==(const UpdateWorkspaceRequest&) const = default;
};

enum class WorkspaceLocation { local, cloud };

// is_dir and size have C++ defaults (false, 0), yet json_record still lists them as required keys.
struct WorkspaceFileEntry {
  std::string path;
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::string> modified_at;
  bool operator==(const WorkspaceFileEntry&) const = default;
};

// path is the folder the listing is for; truncated is a required key despite its C++ default of
// false.
struct WorkspaceFilesResponse {
  std::string path;
  std::vector<WorkspaceFileEntry> files;
  bool truncated = false;
  bool operator==(const WorkspaceFilesResponse&) const = default;
};

// `static_` is written "static".
enum class WorkspacePreviewKind { runtime, static_, none };

// A default-constructed value has kind none, no URLs, an empty file_preview_base_url and
// expires_at 0.
struct WorkspacePreviewAccess {
  WorkspacePreviewKind kind = WorkspacePreviewKind::none;
  std::optional<std::string> preferred_url;
  std::optional<std::string> runtime_url;
  std::optional<std::string> static_url;
  std::string file_preview_base_url;
  // Seconds since the Unix epoch.
  std::int64_t expires_at = 0;
  bool operator==(const WorkspacePreviewAccess&) const = default;
};

// The second template argument of EnumNames equals the number of pairs listed; keep the two in
// step when adding an enumerator.
constexpr auto json_enum(std::type_identity<WorkspaceLocation>) {
  return base::json::EnumNames<WorkspaceLocation, 2>{
      {{WorkspaceLocation::local, "local"}, {WorkspaceLocation::cloud, "cloud"}}};
}

// The trailing underscore of static_ is only there because static is a C++ keyword; the JSON name
// is the plain word.
constexpr auto json_enum(std::type_identity<WorkspacePreviewKind>) {
  return base::json::EnumNames<WorkspacePreviewKind, 3>{{{WorkspacePreviewKind::runtime, "runtime"},
                                                         {WorkspacePreviewKind::static_, "static"},
                                                         {WorkspacePreviewKind::none, "none"}}};
}

// The first argument is the record's name; each key string matches its member name exactly.
inline auto json_record(std::type_identity<WorkspaceSummary>) {
  namespace j = base::json;
  using R = WorkspaceSummary;
  return j::record<R>("WorkspaceSummary", j::required("id", &R::id), j::required("name", &R::name),
                      j::defaulted("emoji", &R::emoji), j::required("agent_mode", &R::agent_mode),
                      j::required("created_at", &R::created_at),
                      j::required("updated_at", &R::updated_at));
}

inline auto json_record(std::type_identity<WorkspaceListResponse>) {
  namespace j = base::json;
  return j::record<WorkspaceListResponse>(
      "WorkspaceListResponse", j::required("workspaces", &WorkspaceListResponse::workspaces));
}

inline auto json_record(std::type_identity<CreateCloudWorkspaceRequest>) {
  namespace j = base::json;
  using R = CreateCloudWorkspaceRequest;
  return j::record<R>("CreateCloudWorkspaceRequest", j::required("name", &R::name),
                      j::defaulted("agent_mode", &R::agent_mode));
}

inline auto json_record(std::type_identity<UpdateWorkspaceRequest>) {
  namespace j = base::json;
  using R = UpdateWorkspaceRequest;
  return j::record<R>("UpdateWorkspaceRequest", j::defaulted("name", &R::name),
                      j::defaulted("agent_mode", &R::agent_mode));
}

inline auto json_record(std::type_identity<WorkspaceFileEntry>) {
  namespace j = base::json;
  using R = WorkspaceFileEntry;
  return j::record<R>("WorkspaceFileEntry", j::required("path", &R::path),
                      j::required("name", &R::name), j::required("is_dir", &R::is_dir),
                      j::required("size", &R::size), j::defaulted("modified_at", &R::modified_at));
}

// All three keys are required here, since none of the members is optional.
inline auto json_record(std::type_identity<WorkspaceFilesResponse>) {
  namespace j = base::json;
  using R = WorkspaceFilesResponse;
  return j::record<R>("WorkspaceFilesResponse", j::required("path", &R::path),
                      j::required("files", &R::files), j::required("truncated", &R::truncated));
}

// The three URL variants are optional and defaulted, while file_preview_base_url and expires_at
// must always be present.
inline auto json_record(std::type_identity<WorkspacePreviewAccess>) {
  namespace j = base::json;
  using R = WorkspacePreviewAccess;
  return j::record<R>("WorkspacePreviewAccess", j::required("kind", &R::kind),
                      j::defaulted("preferred_url", &R::preferred_url),
                      j::defaulted("runtime_url", &R::runtime_url),
                      j::defaulted("static_url", &R::static_url),
                      j::required("file_preview_base_url", &R::file_preview_base_url),
                      j::required("expires_at", &R::expires_at));
}

}  // namespace tarnbeck::protocol
