#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "update/updater.h"

namespace orbika::update {

// A downloadable file of a release, as the manifest gives it.
struct Artifact {
  std::string url;
  std::string filename;
  std::string filetype;
  std::int64_t size = 0;
  std::string platform;
  std::string arch;
  std::string digestAlgo;
  std::string digest;  // base64
  std::string signatureAlgo;
  std::string signature;  // base64
};

struct Manifest {
  std::int64_t schemaVersion = 0;
  std::string version;
  std::string channel;
  std::string name;
  std::string notes;
  std::string publishedAt;  // empty when it does not parse as RFC 3339
  std::vector<Artifact> artifacts;
  json::Json metadata;
};

// What a check asks for.
struct Query {
  std::string platform;
  std::string arch;
  std::string version;  // the running version
  std::string channel;
};

// An artifact chosen for download, checked and decoded.
struct Download {
  std::string url;       // absolute, http or https
  std::string filename;  // never empty unless the URL's path is
  std::string filetype;  // lower case, without a dot: "tar.gz", "zip", "exe", ...
  std::uint64_t size = 0;
  std::string digestAlgo;  // "sha256" or "sha512"
  std::string digest;      // raw bytes; empty when the manifest gives none
  std::string signatureAlgo;
  std::string signature;  // raw bytes; empty when the manifest gives none
};

struct Offer {
  Release release;
  Download download;
};

// The manifest's address: `serverBase` without trailing slashes, "/print-agent/update-manifest", and
// the query's parameters in its query in key order (replacing any of the same name), except those
// whose "{{name}}" placeholder the address holds, which go there path-escaped. Fails unless the
// result is an http or https address.
Result<std::string> ManifestAddress(std::string_view serverBase, const Query& query);

Result<Manifest> DecodeManifest(std::string_view body);

// Judges the manifest service's answer: none when nothing newer is on offer. `manifestUrl` is the
// address that answered, against which relative artifact addresses resolve.
Result<std::optional<Offer>> JudgeManifest(int status, std::string_view body, std::string_view manifestUrl,
                                           const Query& query);

// Whether an artifact's platform or architecture (empty matches any) is `ours`, synonyms included.
bool PlatformMatches(std::string_view artifact, std::string_view ours);
bool ArchMatches(std::string_view artifact, std::string_view ours);

}  // namespace orbika::update
