/*
 * Implements the shell's small file and system commands on top of POSIX calls. The caller asks Has
 * whether a name is known and then calls Run, which either answers directly or hands the arguments
 * to the command's method. Path operands go through Resolve, so they are taken relative to the
 * current directory in the shared state s_ and cleaned before use. Output goes through the host,
 * while failures come back as a Result whose text starts with the command's name.
 */
#include "internal/tools/busybox.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "internal/files.h"

namespace talmo::rerori::tools {

namespace {

struct Entry {
  std::string name;
  bool dir = false;
  int64_t size = 0;
  int64_t mtime = 0;
};

Result<struct stat> Lstat(const std::string& path, std::string_view op) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError(op, path, errno));
  return st;
}

// The entries of a directory, sorted by name, without "." and "..".
Result<std::vector<Entry>> ReadDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Fail(PathError("open", path, errno));
  std::vector<Entry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry;
    entry.name = name;
    struct stat st {};
    // The root already ends in a slash, so it is joined without a second one.
    const std::string full = path == "/" ? "/" + name : path + "/" + name;
    if (::lstat(full.c_str(), &st) == 0) {
      entry.dir = S_ISDIR(st.st_mode);
      entry.size = st.st_size;
      entry.mtime = st.st_mtim.tv_sec;
    }
    out.push_back(std::move(entry));
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdirent", path, err));
  // readdir promises no order; ls and find rely on this sort for theirs.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

Result<void> MkdirAll(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  const size_t slash = path.find_last_of('/');
  // Parents are made first: for "/a/b/c" the calls go down to "/a", where the only slash is at
  // position 0 and the recursion ends.
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MkdirAll(path.substr(0, slash)); !r) return r;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    // Something else may have created the directory since the check above, and that still counts
    // as success.
    if (err == EEXIST && IsDir(path)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

// Go's os.Remove: a file, or an empty directory; of the two failures the one that fits is told.
Result<void> Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // ENOTDIR from rmdir only says that the path is no directory, so unlink's reason is kept. For a
  // directory that is not empty, rmdir's own error is the useful one.
  if (errno != ENOTDIR) err = errno;
  return Fail(PathError("remove", path, err));
}

// Go's os.RemoveAll: a missing path is no failure.
Result<void> RemoveAll(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link to a directory is removed itself and the directory's
  // content stays.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(PathError("unlinkat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    auto entries = ReadDir(path);
    if (!entries) return Fail(entries.error());
    // The children go first because rmdir accepts only an empty directory. The first failure ends
    // the walk, and what was already deleted stays deleted.
    for (const Entry& e : *entries) {
      if (auto r = RemoveAll(path + "/" + e.name); !r) return r;
    }
  }
  return Remove(path);
}

std::string Month(int m) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // m is tm_mon, counted from 0 for January to 11, and is not checked.
  return kMonths[m];
}

struct tm Utc(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  ::gmtime_r(&tt, &tm);
  return tm;
}

// "Jan _2 15:04"
std::string ShortTime(int64_t t) {
  const struct tm tm = Utc(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d", Month(tm.tm_mon).c_str(), tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

std::string JoinWords(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out.push_back(' ');
    out += words[i];
  }
  return out;
}

}  // namespace

// Works on the text alone and never looks at the file system, so ".." removes the preceding name
// even if that name is a link. Examples: "/a/./b/../c" gives "/a/c", "a/.." gives "." and "../x"
// stays as it is.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string UnixDate(int64_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const struct tm tm = Utc(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %s %2d %02d:%02d:%02d UTC %d", kDays[tm.tm_wday], Month(tm.tm_mon).c_str(),
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return buf;
}

std::string BusyBox::Resolve(std::string_view path) const {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  // The directory is read through the pointer on each call, so a change of directory applies to
  // the next command. An empty path yields the current directory itself.
  return CleanPath(*s_.cwd + "/" + std::string(path));
}

bool BusyBox::Has(std::string_view name) const {
  // Keep this list in step with Run, which returns success without any output for a name it does
  // not handle.
  static constexpr std::string_view kNames[] = {"ls",  "cat",  "mkdir", "rm",  "cp",   "mv",     "chmod",
                                                "wc",  "grep", "find",  "echo", "pwd", "env",    "whoami",
                                                "date", "curl", "ps",   "df",   "free", "uname"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

Result<void> BusyBox::Run(std::string_view name, const std::vector<std::string>& args) {
  Host& h = *s_.host;
  if (name == "ls") return Ls(args);
  if (name == "cat") return Cat(args);
  if (name == "mkdir") return Mkdir(args);
  if (name == "rm") return Rm(args);
  if (name == "cp") return Cp(args);
  if (name == "mv") return Mv(args);
  if (name == "chmod") return Chmod(args);
  if (name == "wc") return Wc(args);
  if (name == "grep") return Grep(args);
  if (name == "find") return Find(args);
  if (name == "uname") return Uname(args);
  if (name == "echo") {
    h.Out(JoinWords(args, 0) + "\n");
  } else if (name == "pwd") {
    h.Out(*s_.cwd + "\n");
  } else if (name == "env") {
    for (const auto& [k, v] : *s_.env) h.Out(k + "=" + v + "\n");
  } else if (name == "whoami") {
    auto it = s_.env->find("USER");
    // Without a USER variable this prints an empty line instead of failing.
    h.Out((it == s_.env->end() ? std::string() : it->second) + "\n");
  } else if (name == "date") {
    h.Out(UnixDate(h.Now()) + "\n");
  } else if (name == "curl") {
    return Fail("curl: network access not available in solo mode — dock to RERUZODAROV for network access");
  } else if (name == "ps") {
    h.Out(
        "  PID TTY          TIME CMD\n"
        "    1 pts/0    00:00:00 rerori-wasm [wasi runtime]\n"
        "    2 pts/0    00:00:00 talmoagent [solo mode]\n");
  } else if (name == "df") {
    h.Out(
        "Filesystem      Size  Used Avail Use% Mounted on\n"
        "wasi-fs         1.0G   12M  1.0G   1% /home/rerori\n"
        "tmpfs            64M     0   64M   0% /tmp\n");
  } else if (name == "free") {
    h.Out(
        "               total        used        free\n"
        "Mem:            128M         16M        112M\n"
        "Swap:             0B          0B          0B\n");
  }
  return {};
}

Result<void> BusyBox::Ls(const std::vector<std::string>& args) {
  bool long_form = false;
  std::string target = *s_.cwd;
  for (const auto& a : args) {
    if (a == "-l" || a == "-la" || a == "-al") {
      long_form = true;
    } else {
      // Only the three spellings above are options; another word, even "-a", is taken as a path,
      // and the last path given wins.
      target = Resolve(a);
    }
  }
  auto entries = ReadDir(target);
  if (!entries) return Fail("ls: " + entries.error());
  Host& h = *s_.host;
  if (!long_form) {
    for (const Entry& e : *entries) h.Out(e.name + (e.dir ? "/" : "") + "\n");
    return {};
  }
  // The total is the number of entries, not of disk blocks. The permissions, link count and owner
  // in the lines below are fixed text, with only the directory flag, size, time and name taken
  // from the entry.
  h.Out("total " + std::to_string(entries->size()) + "\n");
  for (const Entry& e : *entries) {
    char size[32];
    std::snprintf(size, sizeof size, "%6lld", static_cast<long long>(e.size));
    h.Out(std::string(e.dir ? "drwxr-xr-x" : "-rw-r--r--") + "  1 rerori  " + size + " " + ShortTime(e.mtime) + " " +
          e.name + "\n");
  }
  return {};
}

Result<void> BusyBox::Cat(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("cat: missing operand");
  auto data = ReadFile(Resolve(args[0]));
  if (!data) return Fail("cat: " + args[0] + ": " + data.error());
  s_.host->Out(*data);
  // Ends the output with a line break so that whatever is printed next starts on a new line; an
  // empty file prints nothing.
  if (!data->empty() && data->back() != '\n') s_.host->Out("\n");
  return {};
}

Result<void> BusyBox::Mkdir(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("mkdir: missing operand");
  for (const auto& a : args) {
    // Missing parents are created and existing directories accepted without an option. The first
    // failure stops the command, leaving earlier directories in place.
    if (auto r = MkdirAll(Resolve(a)); !r) return Fail("mkdir: " + r.error());
  }
  return {};
}

Result<void> BusyBox::Rm(const std::vector<std::string>& args) {
  bool recursive = false;
  std::vector<std::string> targets;
  // Options are gathered before anything is deleted, so "-r" also applies to the names in front of
  // it.
  for (const auto& a : args) {
    if (a == "-r" || a == "-rf" || a == "-fr") {
      recursive = true;
    } else {
      targets.push_back(a);
    }
  }
  if (targets.empty()) return Fail("rm: missing operand");
  for (const auto& t : targets) {
    const std::string path = Resolve(t);
    // Without the option an empty directory is still removed, since Remove falls back to rmdir,
    // but a missing path fails. With it, a missing path counts as success.
    auto r = recursive ? RemoveAll(path) : Remove(path);
    if (!r) return Fail("rm: " + t + ": " + r.error());
  }
  return {};
}

Result<void> BusyBox::Cp(const std::vector<std::string>& args) {
  if (args.size() < 2) return Fail("cp: missing file operand");
  // The source is read completely into memory before the destination is written. The second
  // operand is used as the full target path, so the source's name is not added to a directory.
  auto data = ReadFile(Resolve(args[0]));
  if (!data) return Fail("cp: " + data.error());
  if (auto r = WriteFile(Resolve(args[1]), *data); !r) return Fail("cp: " + r.error());
  return {};
}

Result<void> BusyBox::Mv(const std::vector<std::string>& args) {
  if (args.size() < 2) return Fail("mv: missing file operand");
  const std::string from = Resolve(args[0]), to = Resolve(args[1]);
  // rename replaces an existing target file and works only within one file system; there is no
  // fallback that copies and deletes.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail("mv: rename " + from + " " + to + ": " + ErrnoText(errno));
  }
  return {};
}

Result<void> BusyBox::Chmod(const std::vector<std::string>& args) {
  if (args.size() < 2) return Fail("chmod: missing operand");
  const std::string& mode = args[0];
  // Eleven octal digits hold 33 bits, so the accumulation in 64 bits cannot overflow. The later
  // comparison then cuts at 32 bits, and the largest accepted mode is 37777777777.
  bool octal = !mode.empty() && mode.size() <= 11;
  uint64_t value = 0;
  for (char c : mode) {
    if (c < '0' || c > '7') octal = false;
    // Also runs for characters that are not octal digits. The value is then meaningless, but octal
    // is already false and the mode is refused.
    value = value * 8 + static_cast<uint64_t>(c - '0');
  }
  if (!octal || value > 0xFFFFFFFFu) return Fail("chmod: invalid mode: " + mode);
  // WASI has no file modes: the file must exist, and its mode stays what the host gives it.
  const std::string path = Resolve(args[1]);
  if (auto st = Lstat(path, "chmod"); !st) return Fail("chmod: " + st.error());
  return {};
}

Result<void> BusyBox::Wc(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("wc: missing operand");
  auto data = ReadFile(Resolve(args[0]));
  if (!data) return Fail("wc: " + args[0] + ": " + data.error());
  size_t lines = 0, words = 0;
  bool in_word = false;
  for (char c : *data) {
    if (c == '\n') ++lines;
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    // A word is counted at its first character, so runs of blanks add nothing. "a b\nc" gives 1
    // line, 3 words and 5 bytes: the last line has no line break and is not counted.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  // Exactly large enough for three 20-digit numbers, three blanks and the terminating zero.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%6zu %6zu %6zu ", lines, words, data->size());
  s_.host->Out(buf + args[0] + "\n");
  return {};
}

Result<void> BusyBox::Grep(const std::vector<std::string>& args) {
  if (args.size() < 2) return Fail("grep: usage: grep <pattern> <file>");
  auto data = ReadFile(Resolve(args[1]));
  if (!data) return Fail("grep: " + args[1] + ": " + data.error());
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // The pattern is a plain substring, not a regular expression, and an empty one matches every
    // line. Finding nothing is not a failure.
    if (line.find(args[0]) != std::string_view::npos) s_.host->Out(std::string(line) + "\n");
    // The last line may lack a line break. If it has one, rest becomes empty and the loop ends
    // without an extra empty line.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return {};
}

Result<void> BusyBox::Find(const std::vector<std::string>& args) {
  std::string root = ".";
  std::string pattern;
  for (size_t i = 0; i < args.size(); ++i) {
    // A trailing "-name" without a pattern fails this test and is taken as the start path, like
    // any other word.
    if (args[i] == "-name" && i + 1 < args.size()) {
      pattern = args[++i];
    } else {
      root = args[i];
    }
  }
  const std::string start = Resolve(root);
  // Reports a missing start path as an error; inside the loop a path that has vanished is only
  // skipped.
  if (auto st = Lstat(start, "lstat"); !st) return Fail("find: " + st.error());
  auto base = [](const std::string& p) { return p == "/" ? p : p.substr(p.find_last_of('/') + 1); };
  // Depth first, each directory's entries in name order, as a directory walk gives them.
  std::vector<std::string> stack{start};
  while (!stack.empty()) {
    const std::string path = stack.back();
    stack.pop_back();
    // The pattern is matched against the last path component only, while the whole resolved path
    // is printed. With flags 0, "*" also matches names that begin with a dot.
    if (pattern.empty() || ::fnmatch(pattern.c_str(), base(path).c_str(), 0) == 0) s_.host->Out(path + "\n");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // links are not followed
    auto entries = ReadDir(path);
    if (!entries) return Fail("find: " + entries.error());
    // The stack returns the last push first, so pushing in reverse restores name order: for a and
    // b, b goes in first, then a comes out and its whole subtree is listed before b.
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      stack.push_back(path == "/" ? "/" + it->name : path + "/" + it->name);
    }
  }
  return {};
}

Result<void> BusyBox::Uname(const std::vector<std::string>& args) {
  // Only the first argument is looked at; without "-a" there, the short name is printed.
  if (!args.empty() && args[0] == "-a") {
    s_.host->Out("REROri rerori-wasm 1.0.0-wasi WASI #1 SMP " + UnixDate(s_.host->Now()) + " wasm32\n");
  } else {
    s_.host->Out("REROri\n");
  }
  return {};
}

}  // namespace talmo::rerori::tools
