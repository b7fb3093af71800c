// File-system helpers: bounded reads of regular files only, and the write disciplines the records
// need: atomic replace (temporary file in the target directory, fsync, rename) and direct write,
// both with an explicit mode; private directories; the user's home and XDG directories;
// single-path-element checks for names that come from outside; lexical path cleaning.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace talmo::base::fs {

namespace stdfs = std::filesystem;

// The default bound of ReadFile: room for the largest record file the program keeps (event logs
// included) while a link to an endless device still ends in an error instead of exhausting memory.
inline constexpr size_t kDefaultReadLimit = size_t{1} << 30;  // 1 GiB
// The bound for small hand-edited files: configuration files, ".env", key trees.
inline constexpr size_t kConfigFileLimit = size_t{4} << 20;  // 4 MiB

// Error codes of ReadFile's refusals (Error::code()).
inline constexpr std::string_view kNotRegularFileCode = "not-regular-file";
inline constexpr std::string_view kFileTooLargeCode = "file-too-large";

// Reads a whole regular file. Anything else (a FIFO, a device, a directory, also behind a
// symbolic link) is refused without waiting: "read <path>: not a regular file", kind
// kUnsupported, code kNotRegularFileCode. More than `max_bytes` of content fails with
// "read <path>: larger than N bytes", kind kInvalid, code kFileTooLargeCode; the bound is
// checked against what is read, so a file growing meanwhile is caught too.
Result<std::string> ReadFile(const stdfs::path& path, size_t max_bytes = kDefaultReadLimit);

// What WriteFileAtomic does when `path` is a symbolic link.
enum class LinkPolicy {
  kReplaceLink,  // the link itself is replaced by a regular file
  kWriteTarget,  // the link is kept and the file it finally points to is replaced (see ResolveLinks)
};

// Whether WriteFileAtomic flushes the file and its directory to stable storage.
enum class Sync {
  kDurable,
  // Readers still see the old or the new content whole; after a power loss either may be there.
  // For records that must not be more durable than the unsynced files they describe, and that
  // are written too often to wait on the disk.
  kNone,
};

// Whether `name` is the temporary name WriteFileAtomic writes through ("<name>.tmp-" and 12
// lower-case hexadecimal digits): what a write killed half-way leaves behind.
bool IsAtomicWriteTemp(std::string_view name);
// Removes from `dir` the temporary files of atomic writes to any of its files that were killed
// before their rename (each write already sweeps those of its own target): for a directory whose
// files are each written once, such as a store of secrets.
void SweepInterruptedAtomicWrites(const stdfs::path& dir);
// The same for a directory below `root` (see OpenDirUnder): reached without following any link,
// so a link planted on the way sweeps nothing elsewhere. An empty `root` sweeps `dir` as named.
void SweepInterruptedAtomicWritesUnder(const stdfs::path& root, const stdfs::path& dir);

// Removes the entry `name` of the directory open as `dirfd` (any descriptor of it, O_PATH
// included) and, for a directory, everything below it, following no link: a link is removed, not
// what it names. A tree deeper than 64 levels is refused ("remove <name>: too deep"), with what
// was removed before staying removed.
Result<void> RemoveTreeAt(int dirfd, const std::string& name);

// Test builds stop the program at its durable steps: the hook, when set, is called after each
// write that reaches the disk ("written <file>"), before and after each atomic write's rename
// ("atomic write flushed <file>", "atomic write renamed <file>"; an exclusive write's link is
// "atomic write linked <file>") and at the steps callers name.
using DurableStepHook = void (*)(std::string_view step);
void SetDurableStepHook(DurableStepHook hook);
void DurableStep(std::string_view step);
// Test builds fail a write at a step callers name: the hook, when set, gives the errno the write
// of `step` fails with (0: none); callers turn it into the error that write would have given.
using WriteFaultHook = int (*)(std::string_view step);
void SetWriteFaultHook(WriteFaultHook hook);
int InjectedWriteFault(std::string_view step);

// Writes through "<name>.tmp-<random>" in the same directory, fsyncs it, sets `mode`, renames it
// over `path` and fsyncs the directory (both syncs left out with Sync::kNone). On any failure the
// target is untouched and the temporary file removed. The temporary files earlier writes of
// `path` left when killed before their rename are removed first (never a live writer's).
Result<void> WriteFileAtomic(const stdfs::path& path, std::string_view data, int mode = 0600,
                             LinkPolicy links = LinkPolicy::kReplaceLink, Sync sync = Sync::kDurable);

// Creates `path` holding `data` (with `mode`) only where no entry of that name exists, whole or
// not at all: written and flushed as WriteFileAtomic writes, then hard-linked to `path` instead of
// renamed over it, and its temporary name removed. Fails with kExists ("create <path>: ...") when
// something holds the name. A run killed between the link and the removal leaves the temporary
// name, which the sweeps above take like any other.
Result<void> WriteFileExclusive(const stdfs::path& path, std::string_view data, int mode = 0600);

// Follows `path` while its last element is a symbolic link and returns the path of what it
// finally names: a relative link is taken relative to the link's directory, and a dangling link
// gives the path it points to (where a write would create the file). Directories along the way
// are not resolved. A path that is not a link, or does not exist, is returned as it is. Fails
// with "too many levels of symbolic links" on a loop.
Result<stdfs::path> ResolveLinks(const stdfs::path& path);

// Where `path` really leads, for decisions about it: a relative path is taken against the working
// directory, and every symbolic link along it (the last element's included) is followed in order,
// so ".." steps back from what the element before it named after its link was followed, never as
// text. The result is absolute and holds no link, "." or "..". What does not exist (yet) is kept
// as written, as the directories and file a write would create there. Fails with "resolve
// <path>: too many levels of symbolic links" on a loop, and with the file system's error when an
// element cannot be looked up for another reason than its absence.
Result<std::string> ResolveAllLinks(std::string_view path);

// Opens a path ResolveAllLinks returned without following any link: every directory from "/" down
// and the last element are opened with O_NOFOLLOW, so a link put in place of an element after the
// path was judged fails the open ("too many levels of symbolic links" or "not a directory")
// instead of leading elsewhere. `flags` and `mode` apply to the last element. With
// `make_dirs_mode` >= 0 missing directories are created one at a time with that mode. A relative
// path or one holding "." or ".." is refused. Errors read "open <path>: ..." ("mkdir <dir>: ...").
Result<Fd> OpenNoFollow(std::string_view path, int flags, int mode = 0, int make_dirs_mode = -1);

// Writes that must stay inside one directory tree (the repository's ".talmo" and ".git"): below
// `root` every directory on the way is opened on its own (openat) with O_NOFOLLOW|O_DIRECTORY
// and the last element without following a link either, so nothing is created, written or
// chmod-ed through a symbolic link, whether planted before or during the walk. `root` itself is
// taken as the caller names it (and made so, when missing, by the functions that make directories). `path` (absolute, or relative to the working directory as `root`
// may be) must lie lexically inside `root`. A link on the way fails with "refusing to write through the symbolic link
// <path> (writes under <root> follow no links)", kind kPermission; other failures read
// "open <path>: ..." or "mkdir <path>: ...". Directories made are flushed into their parents. An
// empty `root` (a path in no such tree, see ParentOfElement) gives the plain function's behaviour.
//
// The directory at `path` (root itself when they are the same), opened O_PATH; with
// `make_mode` >= 0 missing directories are made one at a time with that mode.
Result<Fd> OpenDirUnder(const stdfs::path& root, const stdfs::path& path, int make_mode = -1);
// mkdir -p below `root` with `mode` for the directories it creates.
Result<void> MkdirAllUnder(const stdfs::path& root, const stdfs::path& path, int mode = 0755);
// EnsurePrivateDir below `root`: made with 0700 where missing, then chmod 0700 through the
// descriptor of the directory that was opened, never through a link.
Result<void> EnsurePrivateDirUnder(const stdfs::path& root, const stdfs::path& path);
// open(2) of the file at `path` below `root` with `flags` (O_NOFOLLOW added) and `mode`; with
// `make_dirs_mode` >= 0 missing directories on the way are made with that mode.
Result<Fd> OpenFileUnder(const stdfs::path& root, const stdfs::path& path, int flags, int mode = 0,
                         int make_dirs_mode = -1);
// AppendFile below `root` (missing directories made with `make_dirs_mode` when >= 0).
Result<void> AppendFileUnder(const stdfs::path& root, const stdfs::path& path, std::string_view data,
                             int mode = 0600, int make_dirs_mode = -1);
// WriteFileAtomic below `root`: the temporary file, the rename and the flush all go through the
// descriptor of the directory opened without following links. A link at `path` is replaced.
Result<void> WriteFileAtomicUnder(const stdfs::path& root, const stdfs::path& path, std::string_view data,
                                  int mode = 0600, Sync sync = Sync::kDurable);
// The same with the content written by `write` to the temporary file's descriptor, piece by piece,
// for content too large to hold: its failure leaves the target untouched as any other does.
using FileWriter = std::function<Result<void>(int fd)>;
Result<void> WriteFileAtomicUnder(const stdfs::path& root, const stdfs::path& path, const FileWriter& write,
                                  int mode = 0600, Sync sync = Sync::kDurable);
// ReadFile below `root`: no link on the way, the file's own name included, is followed ("refusing
// to read through the symbolic link <path> (reads under <root> follow no links)", kind
// kPermission); a missing file or directory on the way is kNotFound.
Result<std::string> ReadFileUnder(const stdfs::path& root, const stdfs::path& path,
                                  size_t max_bytes = kDefaultReadLimit);
// Whether `path` is `root` or lies below it, lexically (both made absolute and cleaned).
bool IsLexicallyWithin(const stdfs::path& root, const stdfs::path& path);
// The directory holding the first element named `name` of `path` (made absolute and cleaned);
// empty when no element is so named. For writers handed any path: one inside a workspace's
// ".talmo" (a pod's own ".talmo" below it included) is written below that workspace with the
// functions above.
stdfs::path ParentOfElement(const stdfs::path& path, std::string_view name);

// Opens with O_CREAT|O_TRUNC and `mode` (applied to a new file; an existing file keeps its mode
// unless force_mode), writes everything.
Result<void> WriteFile(const stdfs::path& path, std::string_view data, int mode = 0644,
                       bool force_mode = false);

// Appends `data` with a single write(2) to a file opened O_APPEND (created with `mode`).
Result<void> AppendFile(const stdfs::path& path, std::string_view data, int mode = 0600);
// Opens `path` write-only for appending, creating it with `mode` when missing, for callers that
// hold files open across writes. With `no_follow` a symbolic link as the last element is refused
// ("open <path>: too many levels of symbolic links"): a planted link must not send appended
// records into another file.
Result<Fd> OpenAppend(const stdfs::path& path, int mode = 0600, bool no_follow = true);

// A new empty file in `dir` that no name reaches, open for reading and writing (mode 0600): it is
// gone once its last descriptor closes, whatever ends the process. Made with O_TMPFILE, or where
// the file system has none under a random name removed at once.
Result<Fd> OpenUnnamedFile(const stdfs::path& dir);
// Writes all of `data` to `fd` ("write <path>: ..." on failure). On a descriptor opened for
// appending, data that the kernel takes in one write lands as one piece, so whole lines of
// several writers do not interleave.
Result<void> WriteAll(int fd, std::string_view data, const stdfs::path& path);
// Reads `fd` from its current offset to the end. The descriptor must be a regular file (else
// ReadFile's "not a regular file" refusal); more than `max_bytes` fails as ReadFile does.
Result<std::string> ReadAll(int fd, const stdfs::path& path, size_t max_bytes = kDefaultReadLimit);
// A direct write: creates or truncates `path`, writes `data` and leaves the file with exactly
// `mode`. A symbolic link in the file's place is refused rather than followed.
Result<void> WriteFileNoFollow(const stdfs::path& path, std::string_view data, int mode = 0600);

// mkdir -p with `mode` for the directories it creates.
Result<void> MkdirAll(const stdfs::path& path, int mode = 0755);
// mkdir -p, then chmod 0700 on the leaf.
Result<void> EnsurePrivateDir(const stdfs::path& path);

Result<bool> Exists(const stdfs::path& path);  // false on ENOENT, error on other failures

// $HOME, else the passwd entry. Error when neither is known.
Result<stdfs::path> HomeDir();
// $XDG_CONFIG_HOME when set, else $HOME/.config (Go's os.UserConfigDir on Linux). A relative
// $XDG_CONFIG_HOME is an error, as in Go ("path in $XDG_CONFIG_HOME is relative").
Result<stdfs::path> UserConfigDir();
// $XDG_CACHE_HOME when set (absolute), else $HOME/.cache.
Result<stdfs::path> UserCacheDir();
// $XDG_DATA_HOME when set (absolute), else $HOME/.local/share (stand-in for %LOCALAPPDATA%).
Result<stdfs::path> UserDataDir();
// $XDG_STATE_HOME when set (absolute), else $HOME/.local/state: what the program keeps about the
// user's work outside any working tree.
Result<stdfs::path> UserStateDir();

// True when `name` is one usable path element: not empty, not "." or "..", no "/" "\\" or NUL.
bool IsSafePathElement(std::string_view name);

// Lexical path forms (Go's filepath.Clean and filepath.Abs), for keys built from paths: the same
// path always gives the same text, and nothing on disk is consulted.
// "" -> ".", "a//b/./c/.." -> "a/b", "/../x/" -> "/x".
std::string CleanPath(std::string_view path);
// The cleaned absolute form of `path`; fails only when the working directory cannot be read.
Result<std::string> AbsPath(std::string_view path);

// The one key of every record the user's own state keeps about a repository or a place in it:
// the repository's directory made absolute with the links leading to it followed (one repository
// reached by two paths is one), then `place`'s path inside it as written. No link inside the
// repository, which its agent can write, is followed, so none can lend it another's record. An
// empty `place` is the repository itself; a `place` outside `repo` (an empty `repo` included)
// counts as a repository of its own. Where links cannot be followed the absolute path stands.
std::string RepositoryRecordKey(const stdfs::path& repo, const stdfs::path& place = {});

// A fresh directory under the system temporary directory (mode 0700); removed with its contents
// by the destructor. path() is empty when it could not be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "talmo");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const stdfs::path& path() const { return path_; }
 private:
  stdfs::path path_;
};

}  // namespace talmo::base::fs
