/*
 * Builds the address of an update manifest and turns the answer to it into an offer, a "nothing
 * new" result or an error. ManifestAddress comes first; its caller makes the request and passes
 * status, body and answering address to JudgeManifest. That decodes the body, filters on schema,
 * version and channel, and takes the first artifact for the running platform and architecture.
 * Choose then turns that artifact's raw strings into a Download with an absolute address,
 * lower-case types and decoded bytes. No state is kept between calls.
 */
#include "update/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/base64.h"
#include "base/strings.h"
#include "base/timestamp.h"
#include "update/url.h"
#include "update/version.h"

namespace orbika::update {
namespace {

using json::Bind;
using json::Json;

constexpr std::string_view kManifestPath = "/print-agent/update-manifest";

struct Synonyms {
  std::string_view name;
  std::vector<std::string_view> others;
};

// The service's names for platforms and architectures, with the other names artifacts use.
const Synonyms kPlatforms[] = {{"windows", {"win", "win32", "win64"}}, {"linux", {}}};
const Synonyms kArches[] = {{"amd64", {"x86_64", "x64"}}, {"arm64", {"aarch64"}}};

// An artifact without a platform or architecture fits every machine. Synonyms are looked up under
// `ours`, so they count when `ours` is the service's own name: with ours "windows", an artifact
// marked "Win64" matches through the `others` list.
template <std::size_t N>
bool Matches(const Synonyms (&table)[N], std::string_view artifact, std::string_view ours) {
  if (artifact.empty() || EqualFoldASCII(artifact, ours)) return true;
  for (const auto& entry : table) {
    if (!EqualFoldASCII(entry.name, ours)) continue;
    return std::ranges::any_of(entry.others, [&](std::string_view o) { return EqualFoldASCII(o, artifact); });
  }
  return false;
}

Error CheckError(std::string text) { return Error::New(std::move(text)); }

// The query part as Go's url.Values.Encode writes it: keys sorted, each value escaped.
Result<std::string> EncodeQuery(const std::optional<std::string>& existing,
                                const std::vector<std::pair<std::string, std::string>>& set) {
  // The map gives the sorted key order, and the vector keeps repeated keys in the order they came:
  // "b=2&a=1&b=3" comes out as "a=1&b=2&b=3".
  std::map<std::string, std::vector<std::string>> values;
  if (existing && !existing->empty()) {
    std::string_view rest = *existing;
    for (;;) {
      const auto amp = rest.find('&');
      const auto pair = rest.substr(0, amp);
      // Empty pairs, as in "a=1&&b=2", are dropped, and a key without "=" gets an empty value, so
      // "flag" is written back as "flag=".
      if (!pair.empty()) {
        const auto eq = pair.find('=');
        auto key = QueryUnescape(pair.substr(0, eq));
        auto value = QueryUnescape(eq == pair.npos ? std::string_view() : pair.substr(eq + 1));
        if (!key || !value) return Error::New("invalid query escape");
        values[*key].push_back(*value);
      }
      if (amp == rest.npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  // Assigning a fresh list, not appending, makes a parameter of ours replace every earlier value
  // of the same key.
  for (const auto& [key, value] : set) values[key] = {value};
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key) + "=" + QueryEscape(value);
    }
  }
  return out;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned. A path
// ending in a slash gives an empty name.
std::string LastSegment(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

// "tar.gz" for "agent.tar.gz", else the last extension.
std::string TypeOf(std::string_view filename) {
  // Lowering first lets "Agent.TAR.GZ" give "tar.gz". The double extension needs its own test
  // because the last dot alone would give "gz". A name without a dot has an empty type.
  const std::string lower = ToLowerASCII(filename);
  if (lower.ends_with(".tar.gz")) return "tar.gz";
  const auto dot = lower.rfind('.');
  return dot == std::string::npos ? std::string() : lower.substr(dot + 1);
}

// An empty field means "not given" and stays empty without an error; `what` serves just to name
// the field in the message. The result is raw bytes and may hold zero bytes.
Result<std::string> DecodeField(const std::string& text, std::string_view what) {
  if (text.empty()) return std::string();
  auto bytes = DecodeBase64(text);
  if (!bytes) return CheckError(fmt::format("endpoint: artifact {} is not valid base64", what));
  return std::move(*bytes);
}

Result<Download> Choose(const Artifact& a, const Url& manifestUrl) {
  if (a.url.empty()) return CheckError("endpoint: artifact has no url");
  const auto url = ResolveUrl(manifestUrl, a.url);
  // The scheme is checked after resolving, so a relative address takes the manifest's scheme and
  // an absolute one with another scheme is refused.
  if (!url || !IsWebUrl(*url)) return CheckError(fmt::format("endpoint: unsupported artifact url {}", a.url));
  Download d;
  d.url = url->Text();
  // The name has to be settled before the type, which is derived from it when the manifest gives
  // none.
  d.filename = a.filename.empty() ? LastSegment(url->path) : a.filename;
  d.filetype = a.filetype.empty() ? TypeOf(d.filename) : ToLowerASCII(a.filetype);
  // A manifest may write ".zip" for "zip"; one leading dot is removed so that later comparisons
  // see a single form.
  if (d.filetype.starts_with('.')) d.filetype.erase(0, 1);
  // A negative size becomes 0 here; cast directly, -1 would turn into the largest 64-bit number.
  d.size = a.size > 0 ? static_cast<std::uint64_t>(a.size) : 0;
  d.digestAlgo = a.digestAlgo.empty() ? "sha256" : ToLowerASCII(a.digestAlgo);
  if (d.digestAlgo != "sha256" && d.digestAlgo != "sha512") {
    return CheckError(fmt::format("endpoint: unsupported digest algorithm {}", a.digestAlgo));
  }
  auto digest = DecodeField(a.digest, "digest");
  if (!digest) return digest.error();
  d.digest = std::move(*digest);
  // A signature can't be checked without knowing its algorithm, so that pair is an error. An
  // algorithm without a signature passes.
  if (!a.signature.empty() && a.signatureAlgo.empty()) {
    return CheckError("endpoint: artifact signature has no signatureAlgo");
  }
  auto signature = DecodeField(a.signature, "signature");
  if (!signature) return signature.error();
  d.signature = std::move(*signature);
  d.signatureAlgo = ToLowerASCII(a.signatureAlgo);
  return d;
}

}  // namespace

Status Read(const Json& value, Artifact& out) {
  return json::ReadFields(value, {
                                     Bind("url", out.url),
                                     Bind("filename", out.filename),
                                     Bind("filetype", out.filetype),
                                     Bind("size", out.size),
                                     Bind("platform", out.platform),
                                     Bind("arch", out.arch),
                                     Bind("digestAlgo", out.digestAlgo),
                                     Bind("digest", out.digest),
                                     Bind("signatureAlgo", out.signatureAlgo),
                                     Bind("signature", out.signature),
                                 });
}

Status Read(const Json& value, Manifest& out) {
  if (!value.is_object()) return json::TypeError(value, "object");
  return json::ReadFields(value, {
                                     Bind("schemaVersion", out.schemaVersion),
                                     Bind("version", out.version),
                                     Bind("channel", out.channel),
                                     Bind("name", out.name),
                                     Bind("notes", out.notes),
                                     Bind("publishedAt", out.publishedAt),
                                     Bind("artifacts", out.artifacts),
                                     Bind("metadata", out.metadata),
                                 });
}

bool PlatformMatches(std::string_view artifact, std::string_view ours) { return Matches(kPlatforms, artifact, ours); }
bool ArchMatches(std::string_view artifact, std::string_view ours) { return Matches(kArches, artifact, ours); }

Result<std::string> ManifestAddress(std::string_view serverBase, const Query& query) {
  std::string address(TrimSpace(serverBase));
  std::vector<std::pair<std::string, std::string>> params;
  const std::pair<std::string, std::string> all[] = {
      {"arch", query.arch}, {"channel", query.channel}, {"platform", query.platform}, {"version", query.version}};
  for (const auto& [name, value] : all) {
    // Each parameter goes to one place: into the address where its placeholder stands, else into
    // the query. A base path "/{{channel}}/" with channel "beta" gives
    // "/beta/print-agent/update-manifest", and arch, platform and version stay query parameters.
    const std::string placeholder = "{{" + name + "}}";
    if (address.find(placeholder) == std::string::npos) {
      params.emplace_back(name, value);
      continue;
    }
    const std::string escaped = PathEscape(value);
    for (auto at = address.find(placeholder); at != std::string::npos; at = address.find(placeholder, at)) {
      address.replace(at, placeholder.size(), escaped);
      // The search goes on behind the inserted text, so a value is not searched for the
      // placeholder it has just replaced and the loop ends.
      at += escaped.size();
    }
  }
  // Parsing waits until the placeholders are filled in, so the scheme and host are checked as they
  // will be used.
  auto url = ParseUrl(address);
  if (!url || !IsWebUrl(*url)) return Error::New(fmt::format("invalid update server address {}", address));
  while (url->path.ends_with('/')) url->path.pop_back();
  // Trailing slashes are gone by now, so exactly one slash joins the two parts, also when the base
  // has no path.
  url->path += kManifestPath;
  auto encoded = EncodeQuery(url->query, params);
  if (!encoded) return Error::Wrap("update server address", encoded.error());
  url->query = std::move(*encoded);
  url->fragment.reset();
  return url->Text();
}

Result<Manifest> DecodeManifest(std::string_view body) {
  Manifest m;
  if (auto s = json::Decode(body, m); !s) return s.error();
  // The publishing time is informative, so one that does not parse is cleared and the manifest
  // stays usable.
  if (!m.publishedAt.empty() && !ParseRFC3339(m.publishedAt)) m.publishedAt.clear();
  return m;
}

Result<std::optional<Offer>> JudgeManifest(int status, std::string_view body, std::string_view manifestUrl,
                                           const Query& query) {
  // Both statuses mean that nothing is on offer, which is no failure; the body is not looked at.
  if (status == 204 || status == 404) return std::optional<Offer>();
  if (status < 200 || status > 299)
    return CheckError(fmt::format("endpoint: manifest request failed: HTTP {}", status));
  auto manifest = DecodeManifest(body);
  if (!manifest) return CheckError("endpoint: invalid manifest: " + manifest.error().Text());
  // The struct's default of 0 passes as well as 1; from 2 on the manifest is refused before its
  // other fields are used.
  if (manifest->schemaVersion > 1) {
    return CheckError(fmt::format("endpoint: unsupported manifest schemaVersion {}", manifest->schemaVersion));
  }
  // Normalised once, so that the emptiness test, the comparison and the offer all work on the same
  // text.
  const std::string version(WithoutV(TrimSpace(manifest->version)));
  if (version.empty()) return CheckError("endpoint: manifest has no version");
  // A manifest for another channel is no offer, not an error. When either side names no channel,
  // the test is skipped.
  if (!manifest->channel.empty() && !query.channel.empty() && !EqualFoldASCII(manifest->channel, query.channel)) {
    return std::optional<Offer>();
  }
  // This comes before the artifact search so that a release we already run may lack a file for
  // this machine without causing an error.
  if (!IsNewer(version, query.version)) return std::optional<Offer>();

  // The first match in manifest order wins, so an artifact with empty platform and arch takes
  // precedence over a specific one listed after it.
  const auto artifact = std::ranges::find_if(manifest->artifacts, [&](const Artifact& a) {
    return PlatformMatches(a.platform, query.platform) && ArchMatches(a.arch, query.arch);
  });
  if (artifact == manifest->artifacts.end()) {
    return CheckError(
        fmt::format("endpoint: manifest {} has no artifact for {}/{}", version, query.platform, query.arch));
  }
  const auto base = ParseUrl(manifestUrl);
  if (!base) return CheckError("endpoint: invalid manifest address");
  auto download = Choose(*artifact, *base);
  if (!download) return download.error();
  return std::optional<Offer>(Offer{
      .release = {.version = version, .name = manifest->name, .notes = manifest->notes},
      .download = std::move(*download),
  });
}

}  // namespace orbika::update
