/*
 * Turns a reference into a checked and digested agent package, and also packs a directory or
 * prints what a package holds. loadPellixfile picks one of three routes (GitHub URL, directory,
 * archive file), and each must pass the same manifest and directory checks before it yields a
 * Loaded. Archives and downloads are unpacked into a temporary directory owned by the cleanup that
 * is returned with the package, so the package's Dir is usable only until that cleanup runs.
 */
#include "pellix/pellixfile/source.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/url.h"

namespace pellix::pellixfile {

namespace fs = talmo::base::fs;
namespace http = talmo::base::http;
namespace text = talmo::base::text;
namespace url = talmo::base::url;
namespace stdfs = std::filesystem;

// loadRemotePellixfile calls through this variable, so assigning another function changes where
// archives come from. It has no lock; replace it before other threads start loading.
std::function<std::string(const std::string&, const std::string&, const std::string&)> githubArchiveURL =
    defaultGitHubArchiveURL;

std::string defaultGitHubArchiveURL(const std::string& owner, const std::string& repo, const std::string& ref) {
  // Every part is escaped as one segment, so a decoded "/", "?" or ".." cannot reshape the path.
  return "https://" + std::string(kGitHubHost) + "/" + url::SegmentEscape(owner) + "/" +
         url::SegmentEscape(repo) + "/archive/" + url::SegmentEscape(ref) + ".tar.gz";
}

namespace {

// A fresh temporary directory "<prefix>-XXXXXX" whose removal is handed to the caller.
base::Result<std::shared_ptr<fs::TempDir>> MakeTemp(std::string_view prefix) {
  auto t = std::make_shared<fs::TempDir>(prefix);
  // An empty path is the sign that creation failed; errno is read at once, before another call can
  // change it.
  if (t->path().empty()) return base::Fail("create temporary directory: " + base::ErrnoText(errno));
  return t;
}

// The closure takes over the reference, so the directory lasts until the cleanup runs or is
// dropped. In the loaders, an early error return drops the reference instead, and the directory
// goes with it.
Cleanup RemoverOf(std::shared_ptr<fs::TempDir> t) {
  return [t = std::move(t)]() mutable { t.reset(); };
}

// Starts at index `from`; joining o, r, a, b from 2 with "/" gives "a/b", and a start at or past
// the end gives an empty string.
std::string Join(const std::vector<std::string>& parts, size_t from, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

base::Result<Loaded> LoadDirectory(const std::string& ref) {
  auto abs = fs::AbsPath(ref);
  if (!abs) return base::Fail(abs.error());
  auto m = readPellixManifest(*abs);
  if (!m) return base::Fail(m.error());
  if (auto v = validatePellixfileDir(*abs); !v) return base::Fail(v.error());
  auto d = digestDirectory(*abs);
  if (!d) return base::Fail(d.error());
  // The package is used in place and belongs to the user, hence no cleanup.
  return Loaded{loadedPellixfile{*abs, *d, std::move(*m)}, nullptr};
}

base::Result<Loaded> LoadArchive(const std::string& ref) {
  auto tmp = MakeTemp("pellixfile");
  if (!tmp) return base::Fail(tmp.error());
  std::string dir = (*tmp)->path().string();
  // Here the digest comes from unpacking the archive, not from digestDirectory as on the other two
  // routes.
  auto digest = unpackPellixArchive(ref, dir);
  if (!digest) return base::Fail(digest.error());
  auto m = readPellixManifest(dir);
  if (!m) return base::Fail(m.error());
  if (auto v = validatePellixfileDir(dir); !v) return base::Fail(v.error());
  return Loaded{loadedPellixfile{dir, *digest, std::move(*m)}, RemoverOf(std::move(*tmp))};
}

}  // namespace

base::Result<Loaded> loadPellixfile(const std::string& ref) {
  if (auto u = url::Parse(ref); u) {
    std::string scheme = text::ToLower(u->scheme);
    // A reference that does not parse, or that has another scheme, is looked up on disk as a path.
    if (scheme == "http" || scheme == "https") return loadRemotePellixfile(*u);
  }
  struct stat st;
  if (::stat(ref.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + ref, errno));
  if (S_ISDIR(st.st_mode)) return LoadDirectory(ref);
  return LoadArchive(ref);
}

// "/acme/bots/tree/main/agents/demo" gives owner acme, repo bots, ref main and sub path
// "agents/demo". "/acme/bots.git/agents/demo" gives the same sub path with ref HEAD.
base::Result<GitHubAgent> parseGitHubAgentURL(const url::URL& u) {
  std::string_view path = u.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> segs;
  for (const std::string& raw : text::Split(path, "/")) {
    // Unescaping comes after the split, so an escaped slash cannot shift which segment is the
    // owner, repository or ref. In the sub path it does become a separator, which the cleaning
    // below takes into account.
    auto d = url::PathUnescape(raw);
    if (!d) return base::Fail(base::Wrap("invalid GitHub URL path", d.error()));
    segs.push_back(std::move(*d));
  }
  if (segs.size() < 2 || segs[0].empty() || segs[1].empty()) {
    return base::Fail("GitHub agent URL must include an owner and repository");
  }
  GitHubAgent g;
  g.owner = segs[0];
  g.repo = segs[1];
  // A repository called just ".git" ends up empty here and is refused below.
  if (g.repo.size() >= 4 && g.repo.ends_with(".git")) g.repo.resize(g.repo.size() - 4);
  std::string sub;
  // Needs a ref after "tree"; a bare "/acme/bots/tree" means the directory "tree" at HEAD.
  if (segs.size() >= 4 && segs[2] == "tree") {
    g.ref = segs[3];
    sub = Join(segs, 4, "/");
  } else {
    g.ref = "HEAD";
    sub = Join(segs, 2, "/");
  }
  if (g.repo.empty() || g.ref.empty()) return base::Fail("invalid GitHub agent URL");
  std::string slashed = sub;
  // Makes "..\x" look like "../x", so that the check below sees it too.
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string clean = fs::CleanPath(slashed);
  if (clean.starts_with("./")) clean = clean.substr(2);
  if (clean == ".") clean.clear();
  // Tested after cleaning: "a/../b" has become "b" and passes, while "a/../.." has become ".." and
  // is refused.
  if (clean == ".." || clean.starts_with("../")) {
    return base::Fail("unsafe GitHub agent path " + text::Quote(sub));
  }
  g.sub_path = clean;
  return g;
}

base::Result<void> downloadGitHubArchive(const std::string& address, const std::string& dest, uint64_t limit) {
  http::TransportOptions opts;
  opts.limits.total = std::chrono::seconds(60);
  opts.follow_redirects = true;
  auto transport = http::NewCurlTransport(opts);
  http::Request req;
  req.url = address;
  req.headers.Set("User-Agent", "pellix");
  int status = 0;
  // Marks a stop made here because of the size, so that the failed transfer it causes is not
  // reported as a network error.
  bool cut = false;
  std::string body;
  req.on_head = [&](int s, const http::Headers&) { status = s; };
  req.on_body = [&](std::string_view chunk) {
    if (status != 200) return false;  // the body of a failed answer is of no use
    // The transfer stops as soon as the limit is reached, so the subtraction cannot wrap. With a
    // limit of 10 and 8 bytes held, a chunk of 5 adds 2 and ends the transfer.
    size_t room = size_t(limit - body.size());
    body.append(chunk.substr(0, std::min(room, chunk.size())));
    if (body.size() >= limit) {
      cut = true;
      return false;
    }
    return true;
  };
  auto resp = transport->RoundTrip(talmo::base::Context::Background(), req);
  // The order of these tests matters. Without a status no answer came at all. A status other than
  // 200 is reported next, because refusing its body may have made resp fail as well. Only then
  // does a failed resp mean a broken transfer, unless the size cut caused it.
  if (!resp && status == 0) return base::Fail(base::Wrap("download GitHub repository", resp.error()));
  if (status == 0 && resp) status = resp->status;
  if (status != 200) return base::Fail("download GitHub repository: HTTP " + std::to_string(status));
  if (!resp && !cut) return base::Fail(base::Wrap("download GitHub repository", resp.error()));
  // A body that fills the limit is too large; its cut-off remainder is not worth extracting.
  if (body.size() >= limit) {
    return base::Fail("GitHub archive exceeds " + std::to_string(kMaxDownloadBytes / kMiB) +
                      " MiB compressed size limit");
  }
  // The reader holds a view of body, which therefore has to stay alive and unchanged until untar
  // is done.
  auto gz = OpenGzip(body);
  if (!gz) return base::Fail(base::Wrap("read GitHub archive", gz.error()));
  if (auto x = untar(**gz, dest); !x) return base::Fail(base::Wrap("extract GitHub archive", x.error()));
  return {};
}

base::Result<Loaded> loadRemotePellixfile(const url::URL& u) {
  std::string host = u.Hostname();
  if (!text::EqualFoldASCII(host, kGitHubHost)) {
    return base::Fail("unsupported pellixfile URL host " + text::Quote(host) + "; only " +
                      std::string(kGitHubHost) + " agent directories are supported");
  }
  auto g = parseGitHubAgentURL(u);
  if (!g) return base::Fail(g.error());
  auto tmp = MakeTemp("pellixfile-github");
  if (!tmp) return base::Fail(tmp.error());
  std::string dir = (*tmp)->path().string();
  if (auto d = downloadGitHubArchive(githubArchiveURL(g->owner, g->repo, g->ref), dir); !d) {
    return base::Fail(d.error());
  }
  // GitHub wraps a repository archive in one top-level directory; the sub path is relative to
  // that.
  auto top = singleExtractedRoot(dir);
  if (!top) return base::Fail(top.error());
  std::string agent = g->sub_path.empty() ? *top : fs::CleanPath(*top + "/" + g->sub_path);
  // Checks the joined path once more, so the result does not rest on the URL parser alone.
  if (!pathWithin(*top, agent)) return base::Fail("unsafe GitHub agent path " + text::Quote(g->sub_path));
  auto m = readPellixManifest(agent);
  if (!m) {
    return base::Fail(base::Wrap("GitHub agent " + g->owner + "/" + g->repo + "/" + g->sub_path, m.error()));
  }
  if (auto v = validatePellixfileDir(agent); !v) return base::Fail(v.error());
  // Covers the agent's own directory, not the rest of the repository.
  auto digest = digestDirectory(agent);
  if (!digest) return base::Fail(digest.error());
  // Dir may lie deep inside the temporary directory; the cleanup holds the whole of it.
  return Loaded{loadedPellixfile{agent, *digest, std::move(*m)}, RemoverOf(std::move(*tmp))};
}

std::string permissionSummary(const tools::PermissionSet& p) {
  auto list = [](const std::vector<std::string>& v) {
    return v.empty() ? std::string("none") : Join(v, 0, ", ");
  };
  std::string out = "  fs read: " + list(p.fs.read) + "\n";
  out += "  fs write: " + list(p.fs.write) + "\n";
  // Mode "allowlist" with git and ls prints as "bash: allowlist (git, ls)"; an empty mode prints
  // as "none".
  out += "  bash: " + (p.bash.mode.empty() ? std::string("none") : p.bash.mode);
  if (!p.bash.allow.empty()) out += " (" + Join(p.bash.allow, 0, ", ") + ")";
  out += "\n";
  return out;
}

namespace {

// The extension of a path: from the last "." after the last "/" or "\".
std::string_view Ext(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a directory name: "a.b/c" has no extension.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return path.substr(dot);
}

// The mode a newly created file gets from 0666 under the process's file-creation mask, read
// without changing the mask (which other threads may rely on).
int CreateMode() {
  // The umask call can read the mask only by setting it, so the value is taken from /proc. Where
  // that file or its Umask line is missing, 0644 is used.
  auto status = fs::ReadFile("/proc/self/status", 1 << 16);
  if (status) {
    size_t at = status->find("\nUmask:");
    if (at != std::string::npos) {
      int mask = 0;
      for (char c : std::string_view(*status).substr(at + 8)) {
        if (c == '\t' || c == ' ') continue;
        if (c < '0' || c > '7') break;
        // The digits are octal: "0022" gives 022, and 0666 without those bits is 0644.
        mask = mask * 8 + (c - '0');
      }
      return 0666 & ~mask;
    }
  }
  return 0644;
}

class StringWriter : public ByteWriter {
 public:
  explicit StringWriter(std::string& s) : s_(s) {}
  base::Result<void> Write(std::string_view data) override {
    s_.append(data);
    return {};
  }

 private:
  std::string& s_;
};

}  // namespace

base::Result<void> pellixPack(const std::string& dir, const std::string& output, std::ostream& out) {
  auto abs = fs::AbsPath(dir);
  if (!abs) return base::Fail(abs.error());
  auto m = readPellixManifest(*abs);
  if (!m) return base::Fail(m.error());
  if (auto v = validatePellixfileDir(*abs); !v) return base::Fail(v.error());
  std::string path = output.empty() ? safeAgentName(m->Name) + ".pellix" : output;
  // Appends rather than replaces: "demo.zst" becomes "demo.zst.pellix".
  if (Ext(path) != ".pellix") path += ".pellix";
  auto abs_out = fs::AbsPath(path);
  if (!abs_out) return base::Fail(abs_out.error());
  // The archive is built whole and then written through a temporary file renamed into place, so
  // an existing archive stays intact until the new one is complete and the success line is
  // printed only once the file is there.
  std::string archive;
  StringWriter sink(archive);
  ZstdWriter zw(sink);
  if (auto w = writeCanonicalTar(*abs, zw, {*abs_out}); !w) return w;
  // Until Close, the end of the frame is still inside the compressor, so the archive can be
  // neither written nor hashed before this.
  if (auto c = zw.Close(); !c) return c;
  if (auto w = fs::WriteFileAtomic(*abs_out, archive, CreateMode()); !w) return w;
  // The digest is taken over the compressed bytes, exactly as written to the file.
  out << "wrote " << path << "\ndigest sha256:" << Sha256Hex(archive) << "\n";
  return {};
}

base::Result<void> pellixInspect(const std::string& ref, std::ostream& out) {
  auto loaded = loadPellixfile(ref);
  if (!loaded) return base::Fail(loaded.error());
  // Holds the cleanup until the function returns, because the walk below still reads the package
  // directory.
  CleanupGuard guard(std::move(loaded->cleanup));
  const loadedPellixfile& pf = loaded->pf;
  out << "name: " << pf.Manifest.Name << "\nversion: " << pf.Manifest.Version
      << "\ndescription: " << pf.Manifest.Description << "\ndigest: sha256:" << pf.Digest << "\n";
  out << "\npermissions:\n" << permissionSummary(pf.Manifest.Permissions);
  out << "\nfiles:\n";
  // A std::function so that the lambda can call itself. It prints depth first, a directory before
  // its contents: "skills/", then "skills/a.md".
  std::function<base::Result<void>(const std::string&, const std::string&)> walk =
      [&](const std::string& d, const std::string& rel) -> base::Result<void> {
    std::error_code ec;
    std::vector<stdfs::directory_entry> entries;
    for (stdfs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return base::Fail(base::ErrnoError("open " + d, ec.value()));
    // Sorted by name so that the listing does not depend on the file system's order.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename().string() < b.path().filename().string();
    });
    for (const auto& e : entries) {
      std::string name = e.path().filename().string();
      std::string r = rel.empty() ? name : rel + "/" + name;
      std::error_code ec2;
      // A link to a directory is listed like a file and not entered, which keeps the walk inside
      // the package and free of loops.
      bool is_dir = e.is_directory(ec2) && !e.is_symlink(ec2);
      out << "  " << r << (is_dir ? "/" : "") << "\n";
      if (is_dir) {
        if (auto w = walk(e.path().string(), r); !w) return w;
      }
    }
    return {};
  };
  return walk(pf.Dir, "");
}

}  // namespace pellix::pellixfile
